// The queue of mono samples between the engine's mix tick and the playback callback.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vl::audio {

// 200 ms at 48000 Hz. A device that stops taking samples cannot make the queue grow past this;
// the oldest samples are dropped instead, which also keeps latency from creeping up.
inline constexpr std::size_t kPlaybackQueueLimit = 9600;

// Standing delay: when at least the margin plus kShedAbove samples stayed queued after every
// playback callback of a 500 ms window (counted in the samples the device asked for), the
// smallest count left less the margin is dropped at the next callback. The margin is one frame
// (kShedKeep) unless the producer says otherwise (set_margin): a producer whose ticks are not
// timed to the device needs that frame whatever the phase between them. Counted before the
// callback takes its share, the margin would be cut down to the very frame the device is about
// to play, and a device that runs just after the tick would underrun at each wake-up the tick
// loses. The samples cut are the first silent stretch of that length, or the oldest ones when
// the queue holds none; never those the shedding callback itself plays.
inline constexpr std::size_t kShedWindow = 24000;
inline constexpr std::size_t kShedAbove = 480;
inline constexpr std::size_t kShedKeep = 480;
// Below this magnitude a sample counts as silent (-60 dBFS).
inline constexpr float kSilentSample = 1e-3f;
// How many of the latest callbacks show when the device takes its periods.
inline constexpr std::size_t kTimedCallbacks = 16;

using PlaybackClock = std::chrono::steady_clock;

// When the device takes its periods, as its callbacks showed it.
struct DeviceTiming {
  // The start of a recent callback on the device's own grid: of the latest kTimedCallbacks, the
  // one earliest against that grid (a callback can come late, never early).
  PlaybackClock::time_point on_time;
  // Samples per channel each callback takes, and the time that lasts at 48000 Hz.
  std::size_t groups = 0;
  PlaybackClock::duration period() const;
};

class PlaybackQueue {
 public:
  PlaybackQueue();

  // Appends at the back; drops the oldest samples beyond kPlaybackQueueLimit. Wakes a
  // callback waiting for samples.
  void push(std::span<const float> samples);

  // The playback callback's side. First sheds the standing delay the last full window found,
  // then writes, for every complete group of `channels` samples of `out`, the oldest queued
  // sample (0.0 when the queue is empty) to every channel of the group. A trailing incomplete
  // group is left untouched. Locks once for the whole buffer and never allocates. `at` is when
  // the device asked (steady clock); callbacks without it tell nothing about the device's timing.
  // With a `deadline`, a callback that finds fewer samples than it takes while the producer is
  // feeding the queue (it pushed within the last three periods) first waits, with the lock
  // released, until they are there or the deadline passes: a tick a little late still plays.
  void fill(std::span<float> out, unsigned channels,
            std::optional<PlaybackClock::time_point> at = std::nullopt,
            std::optional<PlaybackClock::time_point> deadline = std::nullopt);

  std::size_t size() const;

  // The device's timing once kTimedCallbacks timed callbacks in a row took the same number of
  // samples; nullopt before.
  std::optional<DeviceTiming> device_timing() const;
  // Callbacks so far that found fewer samples queued than they took (after their wait).
  std::uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  // Callbacks so far that waited for the producer (counted as each wait begins).
  std::uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }
  // The standing delay the shed leaves: kShedKeep until a producer sets it.
  void set_margin(std::size_t samples);

 private:
  void append(std::span<const float> samples);
  bool producer_active(std::size_t groups) const;
  void watch_standing_delay(std::size_t groups);
  void cut(std::size_t count);
  void time_callback(PlaybackClock::time_point at, std::size_t groups);

  mutable std::mutex mutex_;        // taken by the engine (push, set_margin) and the worker (fill)
  std::condition_variable pushed_;  // notified by push, waited on by fill
  // Ring of kPlaybackQueueLimit samples, guarded by mutex_: size_ samples from head_ on.
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  // The current shedding window, guarded by mutex_, written by fill only: samples the device
  // asked for so far, the smallest count left after one of its callbacks, and what the last
  // full window found to cut at the next callback.
  std::size_t window_played_ = 0;
  std::size_t window_min_ = std::numeric_limits<std::size_t>::max();
  std::size_t surplus_ = 0;
  std::size_t margin_ = kShedKeep;  // guarded by mutex_, written by set_margin
  // Guarded by mutex_: the size of the latest push (written by push) and the groups callbacks
  // took since it (reset by push, counted by fill); a queue never fed counts as long idle.
  std::size_t last_push_ = 0;
  std::size_t taken_since_push_ = std::numeric_limits<std::size_t>::max();
  // The latest timed callbacks of one size, guarded by mutex_, written by fill: a ring of their
  // times, how many of it are filled and the size they took.
  std::array<PlaybackClock::time_point, kTimedCallbacks> timed_{};
  std::size_t timed_next_ = 0;
  std::size_t timed_count_ = 0;
  std::size_t timed_groups_ = 0;
  // Written by fill, read by the producer without the lock.
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> waits_{0};
};

}  // namespace vl::audio
