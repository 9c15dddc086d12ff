/*
 * Carries mono samples from a producer to the device callback through a fixed ring, dropping the
 * oldest when full and playing silence when empty. One mutex guards the ring and its counts, and a
 * push wakes a fill that waits for samples. Each fill records timing, sheds surplus delay, perhaps
 * waits, then copies each sample to all channels.
 */
#include "vl/audio/playback_queue.hpp"

#include <algorithm>
#include <cmath>

namespace vl::audio {

PlaybackQueue::PlaybackQueue()
    : ring_(kPlaybackQueueLimit, 0.0f), clock_([] { return PlaybackClock::now(); }) {}

void PlaybackQueue::push(std::span<const float> samples) {
  {
    std::lock_guard lock(mutex_);
    append(samples);
  }
  pushed_.notify_one();
}

// Needs mutex_ held. Keeps the newest samples: with room for 10, 8 queued and 5 pushed, overflow
// is 3, so the head skips 3 and the ring ends full.
void PlaybackQueue::append(std::span<const float> samples) {
  last_push_ = samples.size();
  taken_since_push_ = 0;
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

void PlaybackQueue::fill(std::span<float> out, unsigned channels,
                         std::optional<PlaybackClock::time_point> at,
                         std::optional<PlaybackClock::time_point> deadline) {
  if (channels == 0) return;
  const std::size_t cap = ring_.size();
  std::unique_lock lock(mutex_);
  const std::size_t groups = out.size() / channels;
  if (at) timing_.on_callback(*at, groups);
  // cut_before leaves at least `groups` queued, so a cut never causes a wait or an underrun.
  if (const std::size_t n = shed_.cut_before(size_, groups); n > 0) cut(n);
  if (deadline && size_ < groups && waits_for_producer(groups, last_push_, taken_since_push_)) {
    waits_.fetch_add(1, std::memory_order_relaxed);
    // Waiting releases the lock so that push can get in; the predicate keeps waiting through
    // pushes that are too small.
    pushed_.wait_until(lock, *deadline, [&] { return size_ >= groups; });
  }
  if (size_ < groups) underruns_.fetch_add(1, std::memory_order_relaxed);
  // Saturates, as a wrapped count would look small and make fill wait again for a producer that
  // has stopped.
  taken_since_push_ +=
      std::min(groups, std::numeric_limits<std::size_t>::max() - taken_since_push_);
  for (std::size_t g = 0; g < groups; ++g) {
    float sample = 0.0f;
    if (size_ > 0) {
      sample = ring_[head_];
      head_ = head_ + 1 == cap ? 0 : head_ + 1;
      --size_;
    }
    for (unsigned c = 0; c < channels; ++c) out[g * channels + c] = sample;
  }
  shed_.after(groups, size_);
}

// Needs mutex_ held and `count` no larger than size_. With a b 0 0 c d and a count of 2, the
// silent run starts at 2, a and b move up two places and the head skips two, leaving a b c d.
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

PlaybackClock::time_point PlaybackQueue::stamp() const {
  std::lock_guard lock(mutex_);
  // The clock runs with mutex_ held, so it must not call back into this queue.
  return clock_();
}

void PlaybackQueue::stamp_with(std::function<PlaybackClock::time_point()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::optional<DevicePeriods> PlaybackQueue::device_timing() const {
  std::lock_guard lock(mutex_);
  return timing_.periods();
}

void PlaybackQueue::set_margin(std::size_t samples) {
  std::lock_guard lock(mutex_);
  shed_.set_margin(samples);
}

std::size_t PlaybackQueue::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace vl::audio
