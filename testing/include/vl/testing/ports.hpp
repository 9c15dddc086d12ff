// Local UDP ports: holding one, and whether one is free.
#pragma once

#include <cstdint>
#include <utility>

namespace vl::test {

// A UDP socket bound to 0.0.0.0:port (0: any free port), closed with the object.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port = 0);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool bound() const { return bound_; }
  std::uint16_t port() const;  // the bound port; 0 when unbound

 private:
  int fd_;
  bool bound_ = false;
};

// Whether a UDP socket can bind 0.0.0.0:port right now.
bool can_bind(std::uint16_t port);
// Two ports free at the moment of asking.
std::pair<std::uint16_t, std::uint16_t> free_ports();

}  // namespace vl::test
