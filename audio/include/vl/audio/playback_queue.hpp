// The queue of mono samples between the engine's mix tick and the playback callback.
#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

namespace vl::audio {

// 200 ms at 48000 Hz. A device that stops taking samples cannot make the queue grow past this;
// the oldest samples are dropped instead, which also keeps latency from creeping up.
inline constexpr std::size_t kPlaybackQueueLimit = 9600;

// Standing delay: when at least kShedAbove samples stayed queued after every playback callback
// of a 500 ms window (counted in the samples the device asked for), the smallest count left
// less kShedKeep is dropped at the next callback, so steady playback keeps one frame of margin
// whatever the phase between the mix tick and the device. Counted before the callback takes its
// share, the margin would be cut down to the very frame the device is about to play, and a
// device that runs just after the tick would underrun at each wake-up the tick loses. The
// samples cut are the first silent stretch of that length, or the oldest ones when the queue
// holds none.
inline constexpr std::size_t kShedWindow = 24000;
inline constexpr std::size_t kShedAbove = 960;
inline constexpr std::size_t kShedKeep = 480;
// Below this magnitude a sample counts as silent (-60 dBFS).
inline constexpr float kSilentSample = 1e-3f;

class PlaybackQueue {
 public:
  PlaybackQueue();

  // Appends at the back; drops the oldest samples beyond kPlaybackQueueLimit.
  void push(std::span<const float> samples);

  // The playback callback's side. First sheds the standing delay the last full window found,
  // then writes, for every complete group of `channels` samples of `out`, the oldest queued
  // sample (0.0 when the queue is empty) to every channel of the group. A trailing incomplete
  // group is left untouched. Locks once for the whole buffer and never allocates.
  void fill(std::span<float> out, unsigned channels);

  std::size_t size() const;

 private:
  void watch_standing_delay(std::size_t groups);
  void cut(std::size_t count);

  mutable std::mutex mutex_;  // taken by the engine (push) and the playback worker (fill)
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
};

}  // namespace vl::audio
