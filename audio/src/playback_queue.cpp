#include "vl/audio/playback_queue.hpp"

#include <algorithm>
#include <cmath>

#include "vl/protocol/voice.hpp"

namespace vl::audio {

PlaybackClock::duration DeviceTiming::period() const {
  using namespace std::chrono;
  return duration_cast<PlaybackClock::duration>(
      nanoseconds(seconds(1)) * static_cast<std::int64_t>(groups) / protocol::kSampleRate);
}

PlaybackQueue::PlaybackQueue() : ring_(kPlaybackQueueLimit, 0.0f) {}

void PlaybackQueue::push(std::span<const float> samples) {
  {
    std::lock_guard lock(mutex_);
    append(samples);
  }
  pushed_.notify_one();
}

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
  if (at) time_callback(*at, groups);
  // The shed never takes what this callback plays: a tick that is late just now keeps its
  // frame of the stream, and the rest of the surplus waits for the next full window.
  if (surplus_ > 0 && size_ > groups) cut(std::min(surplus_, size_ - groups));
  surplus_ = 0;
  if (deadline && size_ < groups && producer_active(groups)) {
    waits_.fetch_add(1, std::memory_order_relaxed);
    pushed_.wait_until(lock, *deadline, [&] { return size_ >= groups; });
  }
  if (size_ < groups) underruns_.fetch_add(1, std::memory_order_relaxed);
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
  watch_standing_delay(groups);
}

// Fed within the last three periods (of the device or of the producer, whichever is longer):
// a producer that missed one tick, or two of which the margin covered the first, is still
// waited for, while a stream nobody feeds (before the first push, or from the third period
// after the producer stopped) never waits.
bool PlaybackQueue::producer_active(std::size_t groups) const {
  return taken_since_push_ < 3 * std::max(groups, last_push_);
}

void PlaybackQueue::watch_standing_delay(std::size_t groups) {
  window_min_ = std::min(window_min_, size_);
  window_played_ += groups;
  if (window_played_ < kShedWindow) return;
  if (window_min_ >= margin_ + kShedAbove) surplus_ = window_min_ - margin_;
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

void PlaybackQueue::time_callback(PlaybackClock::time_point at, std::size_t groups) {
  if (groups != timed_groups_) {
    timed_groups_ = groups;
    timed_count_ = 0;
  }
  timed_[timed_next_] = at;
  timed_next_ = (timed_next_ + 1) % timed_.size();
  timed_count_ = std::min(timed_count_ + 1, timed_.size());
}

std::optional<DeviceTiming> PlaybackQueue::device_timing() const {
  std::lock_guard lock(mutex_);
  if (timed_count_ < timed_.size() || timed_groups_ == 0) return std::nullopt;
  DeviceTiming timing{{}, timed_groups_};
  const auto period = timing.period();
  if (period <= PlaybackClock::duration::zero()) return std::nullopt;
  // Each callback's offset against the latest one's grid, in (-period/2, period/2]: the most
  // negative shows the grid the device really keeps.
  const auto latest = timed_[(timed_next_ + timed_.size() - 1) % timed_.size()];
  auto earliest = PlaybackClock::duration::zero();
  for (const auto& t : timed_) {
    auto offset = (t - latest) % period;
    if (offset <= -period / 2) offset += period;
    if (offset > period / 2) offset -= period;
    earliest = std::min(earliest, offset);
  }
  timing.on_time = latest + earliest;
  return timing;
}

void PlaybackQueue::set_margin(std::size_t samples) {
  std::lock_guard lock(mutex_);
  margin_ = samples;
}

std::size_t PlaybackQueue::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace vl::audio
