// At most one report per period, with a count of what it stands for: plain values, time
// passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vl::server {

// The first event after a quiet period is reported at once; those that follow within the
// period are held and reported together, as one count, once it is over.
class ReportGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReportGate(Clock::duration period) : period_(period) {}

  // An event at `now`. The number of events a report written now stands for (this one and
  // every one held before it), or 0 when this one is held.
  std::uint64_t record(Clock::time_point now);
  // The events held, taken, when a report is due at `now`; else 0.
  std::uint64_t take_held(Clock::time_point now);
  // When the held events are due; nullopt when none are held.
  std::optional<Clock::time_point> held_due() const;

 private:
  bool due(Clock::time_point now) const { return !last_ || now >= *last_ + period_; }

  Clock::duration period_;
  std::optional<Clock::time_point> last_;  // the last report
  std::uint64_t held_ = 0;
};

}  // namespace vl::server
