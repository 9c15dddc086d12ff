// What an endpoint's connections are configured with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "vl/quic/admission.hpp"
#include "vl/quic/tls.hpp"

namespace vl::quic {

// Transport settings that differ from our defaults (windows and stream limits are fixed:
// one bidirectional stream opened by the client).
struct TransportConfig {
  // 0 = no keep-alive. Otherwise a PING goes out after this long without sending.
  std::chrono::nanoseconds keep_alive{0};
  // Maximum idle timeout announced to the peer, whole milliseconds; 0 = none.
  std::uint64_t max_idle_timeout_ms = 30'000;
  // Bound on the QUIC/TLS handshake.
  std::chrono::nanoseconds handshake_timeout{std::chrono::seconds(10)};
};

// A non-negative span as whole seconds plus nanoseconds, wide enough for timeouts that
// 64-bit nanoseconds cannot hold (2^62 ms). Any std::chrono duration converts; negative is 0.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1e9

  constexpr Duration() = default;
  constexpr Duration(std::uint64_t s, std::uint32_t n) : secs(s), nanos(n) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d) {  // NOLINT: implicit by design
    if (d <= d.zero()) return;
    const auto whole = std::chrono::duration_cast<std::chrono::duration<Rep>>(d);
    secs = static_cast<std::uint64_t>(whole.count());
    nanos = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count());
  }
  // Saturates at the largest 64-bit nanosecond count.
  std::chrono::nanoseconds to_nanoseconds() const;
};

// Whole milliseconds, rounded down: seconds x 1000 plus nanoseconds / 1e6. Fails with a range
// text when that overflows 64 bits or reaches 2^62 (beyond a QUIC variable-length integer).
std::expected<std::uint64_t, std::string> idle_timeout_ms(Duration d);

struct ClientConfig {
  ClientTrust trust;
  std::string alpn;  // the one application protocol offered and required
  TransportConfig transport;
};

struct ServerConfig {
  ServerIdentity identity;
  std::string alpn;  // the one application protocol accepted
  TransportConfig transport;
  // What the endpoint keeps state for before the host admits a connection; all off by default.
  AdmissionLimits admission{};
};

}  // namespace vl::quic
