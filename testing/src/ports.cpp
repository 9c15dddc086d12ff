/*
 * Claims UDP ports by binding sockets to them; a port counts as free when such a bind succeeds.
 */
#include "vl/testing/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vl::test {

HeldPort::HeldPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t HeldPort::port() const {
  if (!bound_) return 0;
  // With port 0 the system chose the number at bind, so it is read back from the socket.
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool can_bind(std::uint16_t port) {
  return HeldPort(port).bound();
}

std::pair<std::uint16_t, std::uint16_t> free_ports() {
  // Both sockets are open at once, so the two numbers differ. They are closed again on return.
  HeldPort a, b;
  return {a.port(), b.port()};
}

}  // namespace vl::test
