// Peer addresses as the server prints and compares them. Which hosts count as loopback or as the
// same host is the transport's rule (vl/quic/admission.hpp).
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <string>

namespace vl::server {

// "ip:port" ("[v6]:port" for IPv6).
std::string format_peer(const asio::ip::udp::endpoint& peer);

// Family, address and port; for IPv6 also flow label and scope id.
bool same_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b);

}  // namespace vl::server
