// Cuts captured samples into 480-sample mono frames.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "vl/audio/frame.hpp"

namespace vl::audio {

class Chunker {
 public:
  // Frames a consumer may hold before the audio thread needs a new buffer.
  static constexpr std::size_t kPooledFrames = 8;

  Chunker() {
    queue_.reserve(4 * kFrameSamples);
    reserve_frame_buffers(kPooledFrames);
  }

  // Mixes `buffer` (interleaved, `channels` per group) down to mono, appends it and hands every
  // complete frame, oldest first, to `send` (bool(Frame&&)). Stops at the first send that
  // fails; the frame is dropped, samples still queued stay queued. A trailing incomplete group
  // is ignored. Locks once per call; allocates nothing while the queue stays within its
  // reserved size and the frame pool has a free buffer.
  template <class Send>
  void push(std::span<const float> buffer, unsigned channels, Send&& send) {
    std::lock_guard lock(mutex_);
    append_mono(buffer, channels);
    std::size_t head = 0;
    while (queue_.size() - head >= kFrameSamples) {
      const auto first = queue_.begin() + static_cast<std::ptrdiff_t>(head);
      Frame frame(first, first + kFrameSamples);
      head += kFrameSamples;
      if (!send(std::move(frame))) break;
    }
    // One move of the remainder per call instead of one per frame.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head));
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  void append_mono(std::span<const float> buffer, unsigned channels);

  mutable std::mutex mutex_;  // taken by the stream's data callback (and tests); never contended
  std::vector<float> queue_;  // guarded by mutex_: mono samples not yet cut into frames
};

}  // namespace vl::audio
