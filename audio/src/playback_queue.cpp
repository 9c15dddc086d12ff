#include "vl/audio/playback_queue.hpp"

namespace vl::audio {

PlaybackQueue::PlaybackQueue() : ring_(kPlaybackQueueLimit, 0.0f) {}

void PlaybackQueue::push(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  const std::size_t cap = ring_.size();
  if (samples.size() >= cap) {
    samples = samples.last(cap);
    head_ = 0;
    size_ = 0;
  }
  const std::size_t overflow = size_ + samples.size() > cap ? size_ + samples.size() - cap : 0;
  head_ = (head_ + overflow) % cap;
  size_ -= overflow;
  std::size_t tail = (head_ + size_) % cap;
  for (float s : samples) {
    ring_[tail] = s;
    tail = tail + 1 == cap ? 0 : tail + 1;
  }
  size_ += samples.size();
}

void PlaybackQueue::fill(std::span<float> out, unsigned channels) {
  if (channels == 0) return;
  const std::size_t cap = ring_.size();
  std::lock_guard lock(mutex_);
  const std::size_t groups = out.size() / channels;
  for (std::size_t g = 0; g < groups; ++g) {
    float sample = 0.0f;
    if (size_ > 0) {
      sample = ring_[head_];
      head_ = head_ + 1 == cap ? 0 : head_ + 1;
      --size_;
    }
    for (unsigned c = 0; c < channels; ++c) out[g * channels + c] = sample;
  }
}

std::size_t PlaybackQueue::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace vl::audio
