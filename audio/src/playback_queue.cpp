#include "vl/audio/playback_queue.hpp"

#include <algorithm>
#include <cmath>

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
  if (surplus_ > 0) cut(std::min(surplus_, size_));
  surplus_ = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    float sample = 0.0f;
    if (size_ > 0) {
      sample = ring_[head_];
      head_ = head_ + 1 == cap ? 0 : head_ + 1;
      --size_;
    }
    for (unsigned c = 0; c < channels; ++c) out[g * channels + c] = sample;
  }
  watch_standing_delay(groups);
}

void PlaybackQueue::watch_standing_delay(std::size_t groups) {
  window_min_ = std::min(window_min_, size_);
  window_played_ += groups;
  if (window_played_ < kShedWindow) return;
  if (window_min_ >= kShedAbove) surplus_ = window_min_ - kShedKeep;
  window_played_ = 0;
  window_min_ = std::numeric_limits<std::size_t>::max();
}

void PlaybackQueue::cut(std::size_t count) {
  const std::size_t cap = ring_.size();
  auto at = [&](std::size_t i) -> float& { return ring_[(head_ + i) % cap]; };
  // The first run of `count` silent samples; without one, the oldest samples go.
  std::size_t start = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < size_ && run < count; ++i) {
    if (std::fabs(at(i)) < kSilentSample) {
      if (run++ == 0) start = i;
    } else {
      run = 0;
    }
  }
  if (run < count) start = 0;
  // What came before the cut moves up to close the gap.
  for (std::size_t i = start; i-- > 0;) at(i + count) = at(i);
  head_ = (head_ + count) % cap;
  size_ -= count;
}

std::size_t PlaybackQueue::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace vl::audio
