// The queue of mono samples between the engine's mix tick and the playback callback.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace vl::audio {

// 200 ms at 48000 Hz. A device that stops taking samples cannot make the queue grow past this;
// the oldest samples are dropped instead, which also keeps latency from creeping up.
inline constexpr std::size_t kPlaybackQueueLimit = 9600;

class PlaybackQueue {
 public:
  PlaybackQueue();

  // Appends at the back; drops the oldest samples beyond kPlaybackQueueLimit.
  void push(std::span<const float> samples);

  // Writes, for every complete group of `channels` samples of `out`, the oldest queued sample
  // (0.0 when the queue is empty) to every channel of the group. A trailing incomplete group
  // is left untouched. Locks once for the whole buffer and never allocates.
  void fill(std::span<float> out, unsigned channels);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // taken by the engine (push) and the playback worker (fill)
  // Ring of kPlaybackQueueLimit samples, guarded by mutex_: size_ samples from head_ on.
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vl::audio
