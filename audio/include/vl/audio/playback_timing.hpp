// How the mix tick follows the playback device, every rule with the time passed in.
//
// Five steps, each feeding the next:
//   device  The playback callback takes a period of samples from the queue (PlaybackQueue, a
//           FIFO with counters) and stamps when it asked, on the session's clock.
//   timing  DeviceTiming is fed those stamps and the samples each callback took; once
//           kTimedCallbacks of one size agree it tells the device's grid (DevicePeriods).
//   tick    The mix tick's slots (SlotSchedule) then move to kMixLead before each period start
//           (aligned_due): each frame is made just before the device takes it. Before that, and
//           for a device whose period the tick cannot follow, the slots keep their first phase
//           and a frame of margin covers the phase between them.
//   margin  Timed to the device, the queue keeps no margin until an underrun shows the tick can
//           come too late; PlaybackMargin then keeps one frame until a quiet stretch passes. A
//           stall that skipped a slot while the margin covered it has that slot made up at the
//           next tick well in time (makes_up_skipped_slot).
//   shed    StandingDelay drops what stands in the queue beyond that margin after a window
//           of callbacks in which it never went, so latency never creeps up.
// Beside them: the callback waits up to kPlaybackPatience for a tick a little late, but only
// while the producer is feeding the queue (waits_for_producer); and each sender's jitter buffer
// trims its own standing delay before the mix in the same way (client_core/jitter.hpp), so the
// network's delay and the device's are each shed where they stand.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "vl/audio/host.hpp"

namespace vl::audio {

using PlaybackClock = std::chrono::steady_clock;

// --- device and timing ---

// How many of the latest callbacks show when the device takes its periods.
inline constexpr std::size_t kTimedCallbacks = 16;

// When the device takes its periods, as its callbacks showed it.
struct DevicePeriods {
  // The start of a recent callback on the device's own grid: of the latest kTimedCallbacks, the
  // one earliest against that grid (a callback can come late, never early).
  PlaybackClock::time_point on_time;
  // Samples per channel each callback takes, and the time that lasts at 48000 Hz.
  std::size_t groups = 0;
  PlaybackClock::duration period() const;
};

// The device's timing, fed each timed callback.
class DeviceTiming {
 public:
  // A callback that asked at `at` for `groups` samples per channel.
  void on_callback(PlaybackClock::time_point at, std::size_t groups);
  // Once kTimedCallbacks callbacks in a row took the same number of samples; nullopt before.
  std::optional<DevicePeriods> periods() const;

 private:
  // The latest callbacks of one size: a ring of their times, how many of it are filled and the
  // size they took.
  std::array<PlaybackClock::time_point, kTimedCallbacks> timed_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::size_t groups_ = 0;
};

// How long the playback callback may wait for samples the engine is late with: one period.
// A playback worker is woken once a period of the buffer is free, so about three periods are
// still queued in the device then; a period written up to this late plays at the same moment,
// right after them, while a period written as silence is a gap the listener hears.
inline constexpr std::chrono::milliseconds kPlaybackPatience{1000 * kPeriodFrames /
                                                             protocol::kSampleRate};
static_assert(kPlaybackPatience.count() * protocol::kSampleRate / 1000 <=
                  kBufferFrames - 2 * kPeriodFrames,
              "the wait must leave the device at least a period to play");

// Whether a callback taking `groups` that finds too few samples waits for the producer, whose
// latest push was `last_push` samples with `taken_since_push` groups taken by callbacks since.
// It waits while the producer fed the queue within the last three periods (of the device or of
// the producer, whichever is longer): a producer that missed one tick, or two of which the
// margin covered the first, is still waited for, also by a device whose period is shorter than
// the producer's frame; a stream nobody feeds (before the first push, or from the third period
// after the producer stopped) never waits.
bool waits_for_producer(std::size_t groups, std::size_t last_push, std::size_t taken_since_push);

// --- tick ---

inline constexpr std::chrono::milliseconds kMixPeriod{10};
// How long before the device takes a frame the mix tick makes it, once the device has shown when
// it takes its periods: enough for the loop's wake-up and the mix; a later tick is a stall.
inline constexpr std::chrono::milliseconds kMixLead{3};

// The mix tick's schedule: slots one period apart on a grid that a late tick never moves. A tick
// taken late, however late, is its slot's tick, and the next is due at the first slot after that
// moment: missed slots are not made up in a burst, and a stall costs the playback queue no more
// than the slots it missed (a tick merely late still delivers its frame, so the one frame of
// margin the queue may hold covers it and stays).
class SlotSchedule {
 public:
  // The first slot is one period after `start`.
  SlotSchedule(PlaybackClock::duration period, PlaybackClock::time_point start)
      : period_(period), due_(start + period) {}

  PlaybackClock::time_point due() const { return due_; }
  bool ready(PlaybackClock::time_point now) const { return now >= due_; }
  // Takes the tick observed at `now` (at or after due()) and schedules the next.
  void fire(PlaybackClock::time_point now) { due_ += period_ * ((now - due_) / period_ + 1); }
  // Moves the grid so that its next slot is `due`.
  void move_to(PlaybackClock::time_point due) { due_ = due; }

 private:
  PlaybackClock::duration period_;
  PlaybackClock::time_point due_;
};

// Where the mix tick's next slot goes so that its frame is ready `lead` before the device takes
// it: the device takes the frame of a slot due at `due` at the first of its period starts at or
// after `due` (`device_on_time` is one of them, `device_period` apart); the slot moves to that
// start less `lead`. It stays between the same two period starts, so no period gets a frame more
// or less. nullopt for a device period that neither divides the tick's nor is a multiple of it
// (the phase between them keeps changing), and when the lead does not fit between two starts.
std::optional<PlaybackClock::time_point> aligned_due(PlaybackClock::time_point due,
                                                     PlaybackClock::time_point device_on_time,
                                                     PlaybackClock::duration device_period,
                                                     PlaybackClock::duration tick_period,
                                                     PlaybackClock::duration lead);

// --- margin ---

// The playback queue's margin once the mix tick runs just ahead of the device: none at first,
// so steady playback waits only the tick's lead. An underrun leaves a frame of the stream
// standing in the queue (and shows the tick can come too late); from then on that frame is kept
// as margin, until kQuietStretch has passed without another underrun and without a tick later
// than its lead: with the margin in place a stall no longer underruns, and a tick that would
// have missed its period is the sign that the machine still stalls. So the latency rises only
// after a stall, and a machine that stalls now and then keeps its margin instead of clicking at
// each stall.
class PlaybackMargin {
 public:
  static constexpr std::chrono::seconds kQuietStretch{60};

  PlaybackMargin(PlaybackClock::time_point now, std::uint64_t underruns)
      : quiet_since_(now), underruns_(underruns) {}
  // One mix tick taken `late` after its slot with the given lead, the queue's underrun count
  // then: the frames of margin to keep (0 or 1), also what frames() returns from then on.
  unsigned on_tick(PlaybackClock::time_point now, PlaybackClock::duration late,
                   PlaybackClock::duration lead, std::uint64_t underruns);
  unsigned frames() const { return keeping_ ? 1 : 0; }

 private:
  PlaybackClock::time_point quiet_since_;
  std::uint64_t underruns_;
  bool keeping_ = false;
};

// Whether a tick taken `late` after its slot, timed `lead` ahead of the device, finding `queued`
// samples with `margin_frames` frames of margin kept, mixes one frame more. A tick within half
// its lead comes surely before the device's period, so it finds the margin and its own frame
// queued, unless a stall of more than a period skipped a slot while the margin covered it: that
// slot is made up now, once (the jitter buffers hold the packet it would have played). A later
// tick may come after the device took its period, and then the shortfall is that period's.
bool makes_up_skipped_slot(PlaybackClock::duration late, PlaybackClock::duration lead,
                           std::size_t queued, unsigned margin_frames);

// --- shed ---

// Standing delay: when at least the margin plus kShedAbove samples stayed queued after every
// playback callback of a window of kShedWindow samples played, the smallest count left less
// the margin is dropped at the next callback. The margin is one frame (kShedKeep) unless the
// producer says otherwise: a producer whose ticks are not timed to the device needs that frame
// whatever the phase between them. Counted before the callback takes its share, the margin
// would be cut down to the very frame the device is about to play, and a device that runs just
// after the tick would underrun at each wake-up the tick loses. The queue cuts the first silent
// stretch of that length (samples below kSilentSample), or the oldest samples when it holds
// none; never those the shedding callback itself plays.
inline constexpr std::size_t kShedWindow = 24000;
inline constexpr std::size_t kShedAbove = 480;
inline constexpr std::size_t kShedKeep = 480;
// Below this magnitude a sample counts as silent (-60 dBFS).
inline constexpr float kSilentSample = 1e-3f;

class StandingDelay {
 public:
  void set_margin(std::size_t samples) { margin_ = samples; }
  // At a callback that finds `queued` samples and takes `groups`: how many to cut before it
  // plays. The surplus the last full window found goes, less what this callback plays; what is
  // left of it waits for the next full window.
  std::size_t cut_before(std::size_t queued, std::size_t groups);
  // After that callback, with `left` samples still queued.
  void after(std::size_t groups, std::size_t left);

 private:
  std::size_t margin_ = kShedKeep;
  // The current window: samples the device asked for so far, the smallest count left after one
  // of its callbacks, and what the last full window found to cut at the next callback.
  std::size_t played_ = 0;
  std::size_t min_left_ = std::numeric_limits<std::size_t>::max();
  std::size_t surplus_ = 0;
};

}  // namespace vl::audio
