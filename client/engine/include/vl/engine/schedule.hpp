#pragma once
// The session's timing rules, with the time passed in: the periodic ticks, the mix tick's
// alignment to the playback device and the playback queue's margin.

#include <chrono>
#include <cstdint>
#include <optional>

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

// The mix tick's schedule: slots one period apart on a grid that a late tick never moves. A tick
// taken late, however late, is its slot's tick, and the next is due at the first slot after that
// moment: missed slots are not made up in a burst, and a stall costs the playback queue no more
// than the slots it missed (a tick merely late still delivers its frame, so the one frame of
// margin the queue may hold covers it and stays).
class SlotSchedule {
 public:
  // The first slot is one period after `start`.
  SlotSchedule(SteadyClock::duration period, SteadyClock::time_point start)
      : period_(period), due_(start + period) {}

  SteadyClock::time_point due() const { return due_; }
  bool ready(SteadyClock::time_point now) const { return now >= due_; }
  // Takes the tick observed at `now` (at or after due()) and schedules the next.
  void fire(SteadyClock::time_point now) { due_ += period_ * ((now - due_) / period_ + 1); }
  // Moves the grid so that its next slot is `due`.
  void move_to(SteadyClock::time_point due) { due_ = due; }

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point due_;
};

// Where the mix tick's next slot goes so that its frame is ready `lead` before the device takes
// it: the device takes the frame of a slot due at `due` at the first of its period starts at or
// after `due` (`device_on_time` is one of them, `device_period` apart); the slot moves to that
// start less `lead`. It stays between the same two period starts, so no period gets a frame more
// or less. nullopt for a device period that neither divides the tick's nor is a multiple of it
// (the phase between them keeps changing), and when the lead does not fit between two starts.
std::optional<SteadyClock::time_point> aligned_due(SteadyClock::time_point due,
                                                   SteadyClock::time_point device_on_time,
                                                   SteadyClock::duration device_period,
                                                   SteadyClock::duration tick_period,
                                                   SteadyClock::duration lead);

// The playback queue's margin once the mix tick runs just ahead of the device: none at first,
// so steady playback waits only the tick's lead. An underrun leaves a frame of the stream
// standing in the queue (and shows the tick can come too late); from then on that frame is kept
// as margin, until kQuietStretch has passed without another underrun and without a tick later
// than its lead: with the margin in place a stall no longer underruns, and a tick that would
// have missed its period is the sign that the machine still stalls. So the latency rises only
// after a stall, and a machine that stalls now and then keeps its margin instead of clicking at
// each stall. (A stall that skips a slot while the margin covers it has that slot made up.)
class PlaybackMargin {
 public:
  static constexpr std::chrono::seconds kQuietStretch{60};

  PlaybackMargin(SteadyClock::time_point now, std::uint64_t underruns)
      : quiet_since_(now), underruns_(underruns) {}
  // One mix tick taken `late` after its slot with the given lead, the queue's underrun count
  // then: the frames of margin to keep (0 or 1).
  unsigned on_tick(SteadyClock::time_point now, SteadyClock::duration late,
                   SteadyClock::duration lead, std::uint64_t underruns);

 private:
  SteadyClock::time_point quiet_since_;
  std::uint64_t underruns_;
  bool keeping_ = false;
};

}  // namespace vl::engine
