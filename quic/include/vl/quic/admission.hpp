// Who may hold state on a server: counts per source address against a global and a per-address
// cap, and the address rules they share (an IPv4-mapped IPv6 address is its IPv4 address).
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace vl::quic {

// The IPv4 address behind an IPv4-mapped IPv6 address; any other address unchanged.
asio::ip::address normalize_ip(const asio::ip::address& ip);

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_ip(const asio::ip::address& ip);

// True when both are the same host once normalized (the port plays no part).
bool same_ip(const asio::ip::address& a, const asio::ip::address& b);

// Caps of an admission counter. 0 turns a cap off.
struct CapLimits {
  std::size_t total = 0;
  std::size_t per_address = 0;
  // Loopback peers are counted in `total` but never held to `per_address`.
  bool loopback_exempt = false;
};

// How many holders each source address has, under CapLimits. Plain values, no clock.
class AddressCaps {
 public:
  enum class Verdict : std::uint8_t { Admitted, TotalFull, AddressFull };

  explicit AddressCaps(CapLimits limits) : limits_(limits) {}

  // Counts one more holder for `ip` when both caps allow it.
  Verdict try_admit(const asio::ip::address& ip);
  // Forgets one holder of `ip`; one never admitted is ignored.
  void release(const asio::ip::address& ip);

  std::size_t total() const { return total_; }
  std::size_t count(const asio::ip::address& ip) const;

 private:
  CapLimits limits_;
  std::size_t total_ = 0;
  std::map<asio::ip::address, std::size_t> per_address_;
};

// What the QUIC endpoint does before it keeps state for an incoming connection. A connection is
// in flight from its first Initial until the host calls it established, or it ends. All off (0)
// by default, so the layer's own tests and benchmarks run unhindered.
struct AdmissionLimits {
  // More in flight than this: an Initial without a valid Retry token gets a Retry.
  std::size_t retry_above = 0;
  // In flight at once, in all and per source IP (loopback included); beyond, Initials are dropped.
  CapLimits in_flight{};
  // A handshake not completed by then is ended.
  std::chrono::milliseconds handshake_timeout{0};
};

}  // namespace vl::quic
