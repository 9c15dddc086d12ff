// Printing and comparing peer addresses.
#include "vl/server/address.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace vl::server {

std::string format_peer(const asio::ip::udp::endpoint& peer) {
  if (peer.address().is_v6())
    return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

bool same_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
  const sockaddr* sa = a.data();
  const sockaddr* sb = b.data();
  // An IPv4 address and its IPv4-mapped IPv6 form differ in family, so they count as different
  // peers.
  if (sa->sa_family != sb->sa_family) return false;
  if (sa->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* y = reinterpret_cast<const sockaddr_in*>(sb);
    // Port and address are in network byte order on both sides, so equality needs no conversion.
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(sb);
    // Flow info and scope count too: one link-local address under two scope ids is two peers.
    return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
           x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return a == b;
}

}  // namespace vl::server
