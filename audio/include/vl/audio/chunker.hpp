// Cuts captured samples into 480-sample mono frames.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "vl/protocol/voice.hpp"

namespace vl::audio {

using protocol::kFrameSamples;

class Chunker {
 public:
  Chunker() { queue_.reserve(4 * kFrameSamples); }

  // Mixes `buffer` (interleaved, `channels` per group) down to mono, appends it and hands every
  // complete frame, oldest first, to `send` (bool(std::vector<float>&&)). Stops at the first
  // send that fails; the frame is dropped, samples still queued stay queued. A trailing
  // incomplete group is ignored. Locks once per call.
  template <class Send>
  void push(std::span<const float> buffer, unsigned channels, Send&& send) {
    std::lock_guard lock(mutex_);
    append_mono(buffer, channels);
    while (queue_.size() >= kFrameSamples) {
      std::vector<float> frame(queue_.begin(), queue_.begin() + kFrameSamples);
      queue_.erase(queue_.begin(), queue_.begin() + kFrameSamples);
      if (!send(std::move(frame))) return;
    }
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
