// The queue of mono samples between the engine's mix tick and the playback callback: a FIFO
// with counters. How the tick follows the device, and the rules the queue applies at each
// callback (the device's timing, the wait, the shed), are in playback_timing.hpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vl/audio/playback_timing.hpp"

namespace vl::audio {

// 200 ms at 48000 Hz. A device that stops taking samples cannot make the queue grow past this;
// the oldest samples are dropped instead, which also keeps latency from creeping up.
inline constexpr std::size_t kPlaybackQueueLimit = 9600;

class PlaybackQueue {
 public:
  PlaybackQueue();

  // Appends at the back; drops the oldest samples beyond kPlaybackQueueLimit. Wakes a
  // callback waiting for samples.
  void push(std::span<const float> samples);

  // The playback callback's side. First cuts the standing delay the last full window found
  // (StandingDelay), then writes, for every complete group of `channels` samples of `out`, the
  // oldest queued sample (0.0 when the queue is empty) to every channel of the group. A trailing
  // incomplete group is left untouched. Locks once for the whole buffer and never allocates.
  // `at` is when the device asked, on the clock of stamp(); callbacks without it tell nothing
  // about the device's timing. With a `deadline` (steady clock), a callback that finds fewer
  // samples than it takes while the producer is feeding the queue (waits_for_producer) first
  // waits, with the lock released, until they are there or the deadline passes.
  void fill(std::span<float> out, unsigned channels,
            std::optional<PlaybackClock::time_point> at = std::nullopt,
            std::optional<PlaybackClock::time_point> deadline = std::nullopt);

  std::size_t size() const;

  // The time on the clock the callbacks are stamped with: the steady clock until the producer
  // names its own (stamp_with), so that the device's periods and the producer's ticks are on
  // one clock.
  PlaybackClock::time_point stamp() const;
  void stamp_with(std::function<PlaybackClock::time_point()> clock);

  // What the timed callbacks showed of the device (DeviceTiming::periods).
  std::optional<DevicePeriods> device_timing() const;
  // Callbacks so far that found fewer samples queued than they took (after their wait).
  std::uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  // Callbacks so far that waited for the producer (counted as each wait begins).
  std::uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }
  // The standing delay the shed leaves: kShedKeep until a producer sets it.
  void set_margin(std::size_t samples);

 private:
  void append(std::span<const float> samples);
  void cut(std::size_t count);

  mutable std::mutex mutex_;        // taken by the engine (push, set_margin) and the worker (fill)
  std::condition_variable pushed_;  // notified by push, waited on by fill
  // Ring of kPlaybackQueueLimit samples, guarded by mutex_: size_ samples from head_ on.
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  // Guarded by mutex_: the size of the latest push (written by push) and the groups callbacks
  // took since it (reset by push, counted by fill); a queue never fed counts as long idle.
  std::size_t last_push_ = 0;
  std::size_t taken_since_push_ = std::numeric_limits<std::size_t>::max();
  // Guarded by mutex_; the rules fill applies: fed by fill, the margin set by set_margin.
  DeviceTiming timing_;
  StandingDelay shed_;
  // Guarded by mutex_: set by stamp_with, read by stamp.
  std::function<PlaybackClock::time_point()> clock_;
  // Written by fill, read by the producer without the lock.
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> waits_{0};
};

}  // namespace vl::audio
