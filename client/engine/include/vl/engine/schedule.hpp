#pragma once
// The session's timing rules, with the time passed in: the periodic ticks and the pauses
// between reconnect attempts.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vl::engine {

using SteadyClock = std::chrono::steady_clock;

// A periodic tick that keeps its schedule: the next tick is due one period after the previous
// due time, so small wake-up delays do not stretch every period; only a tick observed more than
// kLateTolerance late moves the schedule to one period after that moment (missed ticks are not
// made up in a burst).
class TickSchedule {
 public:
  static constexpr std::chrono::milliseconds kLateTolerance{5};

  // The first tick is due one period after `start`.
  TickSchedule(SteadyClock::duration period, SteadyClock::time_point start)
      : period_(period), due_(start + period) {}

  SteadyClock::time_point due() const { return due_; }
  bool ready(SteadyClock::time_point now) const { return now >= due_; }
  // Takes the tick observed at `now` (at or after due()) and schedules the next.
  void fire(SteadyClock::time_point now) {
    due_ = now - due_ > kLateTolerance ? now + period_ : due_ + period_;
  }

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point due_;
};

inline constexpr std::uint32_t kReconnectAttempts = 5;
inline constexpr std::chrono::milliseconds kFirstReconnectPause{500};
inline constexpr std::chrono::milliseconds kMaxReconnectPause{5000};

// The pause after failed attempt `attempt` (1-based): 0.5 s, doubled each time, at most 5 s.
constexpr std::chrono::milliseconds reconnect_pause(std::uint32_t attempt) {
  auto pause = kFirstReconnectPause;
  for (std::uint32_t i = 1; i < attempt && pause < kMaxReconnectPause; ++i) {
    pause = std::min(pause * 2, kMaxReconnectPause);
  }
  return pause;
}

}  // namespace vl::engine
