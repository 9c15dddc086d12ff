// Peer addresses as the server prints and compares them.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <string>

namespace vl::server {

// "ip:port" ("[v6]:port" for IPv6).
std::string format_peer(const asio::ip::udp::endpoint& peer);

// Loopback, also as an IPv4-mapped IPv6 address.
bool is_loopback(const asio::ip::address& a);

// Family, address and port; for IPv6 also flow label and scope id.
bool same_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b);

}  // namespace vl::server
