#pragma once
// The session's periodic ticks, with the time passed in. The mix tick's own schedule, which
// follows the playback device, is in audio/playback_timing.hpp with the rules it fits.

#include <chrono>

#include "vl/engine/clock.hpp"

namespace vl::engine {

// A periodic tick that keeps its schedule: the next tick is due one period after the previous
// due time, so small wake-up delays do not stretch every period; only a tick observed more than
// kLateTolerance late moves the schedule to one period after that moment (missed ticks are not
// made up in a burst).
class TickSchedule {
 public:
  static constexpr std::chrono::milliseconds kLateTolerance{5};

  // The first tick is due one period after `start`.
  TickSchedule(EngineClock::duration period, EngineClock::time_point start)
      : period_(period), due_(start + period) {}

  EngineClock::time_point due() const { return due_; }
  bool ready(EngineClock::time_point now) const { return now >= due_; }
  // Takes the tick observed at `now` (at or after due()) and schedules the next.
  void fire(EngineClock::time_point now) {
    due_ = now - due_ > kLateTolerance ? now + period_ : due_ + period_;
  }

 private:
  EngineClock::duration period_;
  EngineClock::time_point due_;
};

}  // namespace vl::engine
