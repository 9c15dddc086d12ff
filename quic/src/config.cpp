/*
 * Converts Duration values to nanoseconds and milliseconds, testing for overflow by division
 * before it multiplies.
 */
#include "vl/quic/config.hpp"

#include <fmt/format.h>

namespace vl::quic {
namespace {
constexpr std::uint64_t kVarintLimit = std::uint64_t{1} << 62;  // QUIC varints end at 2^62 - 1
}

std::chrono::nanoseconds Duration::to_nanoseconds() const {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // With 854'775'807 nanos, 9'223'372'036 secs still fit exactly; one more nanosecond saturates.
  if (secs > (kMax - nanos) / 1'000'000'000u) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1'000'000'000u + nanos));
}

std::expected<std::uint64_t, std::string> idle_timeout_ms(Duration d) {
  const std::uint64_t seconds = d.secs;
  const std::uint64_t extra = d.nanos / 1'000'000u;
  // Sub-millisecond parts are cut first: 1 s and 999'999 ns give 1000 ms.
  if (seconds > (UINT64_MAX - extra) / 1000u)
    return std::unexpected(fmt::format("{} s does not fit in 64-bit milliseconds", seconds));
  const std::uint64_t ms = seconds * 1000u + extra;
  // Needed besides the test above, because 64 bits hold values far beyond 2^62.
  if (ms >= kVarintLimit)
    return std::unexpected(
        fmt::format("{} ms is out of range (a QUIC varint holds at most 2^62 - 1)", ms));
  return ms;
}

}  // namespace vl::quic
