#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vl/client_core/codec_error.hpp"
#include "vl/client_core/decoder.hpp"

namespace vl::client_core {

enum class FrameKind : std::uint8_t {
  Decoded = 0,    // decoded from a queued packet
  Concealed = 1,  // made up by the decoder's loss concealment
  Silence = 2,    // 480 zero samples
};

// At most this many packets (500 ms of voice) wait per sender; beyond it the oldest go.
inline constexpr std::size_t kMaxQueuedPackets = 50;
// Missing frames concealed in a row before the buffer gives up and resynchronises.
inline constexpr unsigned kMaxConcealedRun = 5;
// Delay that built up is not kept for good: when, for this many frames in a row (500 ms), at
// least `target` packets stayed queued after every frame, the surplus is decoded unheard at the
// next frame. Each mix tick the player misses (a late wake-up, a sender's clock running a little
// fast) leaves one more packet waiting, and without this the delay would only ever grow, up to
// the 50-packet bound. Steady playback after prebuffering leaves target - 1 queued, and any dip
// to that within the window shows the depth is still needed, so jitter is never trimmed away.
inline constexpr unsigned kTrimWindow = 50;

// Sequence numbers wrap at 2^32: a is after b when (a - b) mod 2^32, read as signed, is positive.
constexpr bool seq_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}
constexpr bool seq_before(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}

// One sender's not yet played packets, turned into one 10 ms frame per call.
template <VoiceDecoder Decoder>
class BasicJitterBuffer {
 public:
  // `target` is the prebuffer depth in packets; 0 counts as 1.
  BasicJitterBuffer(Decoder decoder, unsigned target)
      : decoder_(std::move(decoder)), target_(std::max(target, 1u)) {
    // Reserved once so that queueing and playing never allocate.
    queue_.reserve(kMaxQueuedPackets + 1);
  }

  // Queues the packet, or drops it when it is late or a duplicate of a queued one.
  // When more than kMaxQueuedPackets are queued, the oldest is dropped.
  void insert(std::uint32_t seq, std::vector<std::uint8_t> payload);

  // Writes one frame into `out`: a decoded or concealed frame with out's whole length as the
  // frame size, silence into exactly its first 480 samples. Fails with `OutputTooSmall`
  // (nothing changes) or with the decoder's `Opus` error (a queued packet is then lost).
  // Packets trimmed as surplus delay (kTrimWindow) are decoded into `out` first and overwritten.
  std::expected<FrameKind, VoiceCodecError> next_frame(std::span<float> out);

  std::optional<std::uint32_t> next_seq() const { return next_seq_; }
  std::size_t queued() const { return queue_.size(); }
  bool holds(std::uint32_t seq) const { return find(seq) != queue_.end(); }
  unsigned target() const { return target_; }
  unsigned plc_run() const { return plc_run_; }
  bool buffering() const { return buffering_; }

 private:
  struct Entry {
    std::uint32_t seq;
    std::vector<std::uint8_t> payload;
  };
  using Queue = std::vector<Entry>;

  typename Queue::iterator lower_bound(std::uint32_t seq);
  typename Queue::const_iterator find(std::uint32_t seq) const;
  void drop_oldest();
  FrameKind underrun(std::span<float> frame);
  void watch_delay();
  void trim(std::span<float> out);

  Decoder decoder_;
  std::optional<std::uint32_t> next_seq_;
  // Sorted by plain unsigned sequence number (not by wrapping distance), unique keys.
  Queue queue_;
  unsigned target_;
  unsigned plc_run_ = 0;
  bool buffering_ = true;
  // Frames played in the current delay window, the fewest packets left queued after any of
  // them, and the surplus to decode unheard at the next frame.
  unsigned window_frames_ = 0;
  std::size_t window_min_ = kMaxQueuedPackets + 1;
  std::size_t surplus_ = 0;
};

template <VoiceDecoder Decoder>
auto BasicJitterBuffer<Decoder>::lower_bound(std::uint32_t seq) -> typename Queue::iterator {
  return std::lower_bound(queue_.begin(), queue_.end(), seq,
                          [](const Entry& e, std::uint32_t s) { return e.seq < s; });
}

template <VoiceDecoder Decoder>
auto BasicJitterBuffer<Decoder>::find(std::uint32_t seq) const -> typename Queue::const_iterator {
  auto it = std::lower_bound(queue_.begin(), queue_.end(), seq,
                             [](const Entry& e, std::uint32_t s) { return e.seq < s; });
  return it != queue_.end() && it->seq == seq ? it : queue_.end();
}

template <VoiceDecoder Decoder>
void BasicJitterBuffer<Decoder>::insert(std::uint32_t seq, std::vector<std::uint8_t> payload) {
  if (next_seq_ && seq_before(seq, *next_seq_)) return;  // late
  if (!next_seq_) next_seq_ = seq;
  auto it = lower_bound(seq);
  if (it != queue_.end() && it->seq == seq) return;  // duplicate: the queued copy stays
  queue_.insert(it, Entry{seq, std::move(payload)});
  if (queue_.size() > kMaxQueuedPackets) drop_oldest();
}

// The oldest packet is the one furthest before (or least after) next_seq in wrapping order:
// the first key at or above next_seq - 2^31, wrapping round to the lowest key.
template <VoiceDecoder Decoder>
void BasicJitterBuffer<Decoder>::drop_oldest() {
  auto it = lower_bound(*next_seq_ - 0x8000'0000u);
  if (it == queue_.end()) it = queue_.begin();
  queue_.erase(it);
}

template <VoiceDecoder Decoder>
std::expected<FrameKind, VoiceCodecError> BasicJitterBuffer<Decoder>::next_frame(
    std::span<float> out) {
  if (out.size() < kFrameSamples) {
    return std::unexpected(
        VoiceCodecError{VoiceCodecError::OutputTooSmall{kFrameSamples, out.size()}});
  }
  const auto frame = out.first(kFrameSamples);
  const auto silence = [&] { std::fill(frame.begin(), frame.end(), 0.0f); };

  if (buffering_) {
    if (queue_.size() < target_) {
      silence();
      return FrameKind::Silence;
    }
    buffering_ = false;
  }
  if (!next_seq_) {
    silence();
    return FrameKind::Silence;
  }
  trim(out);

  // A frame decoded short leaves the rest of the first 480 samples silent, never stale ones.
  const auto finish = [&](std::size_t written) {
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(std::min(written, frame.size())),
              frame.end(), 0.0f);
    ++*next_seq_;
  };

  if (auto it = lower_bound(*next_seq_); it != queue_.end() && it->seq == *next_seq_) {
    // The packet is gone whether or not it decodes.
    const std::vector<std::uint8_t> payload = std::move(it->payload);
    queue_.erase(it);
    auto n = payload.empty() ? decoder_.conceal(out) : decoder_.decode(payload, out);
    if (!n) return std::unexpected(std::move(n.error()));
    finish(*n);
    plc_run_ = 0;
    watch_delay();
    return FrameKind::Decoded;
  }

  if (!queue_.empty() && seq_after(queue_.front().seq, *next_seq_) && plc_run_ < kMaxConcealedRun) {
    auto n = decoder_.conceal(out);
    if (!n) return std::unexpected(std::move(n.error()));
    finish(*n);
    ++plc_run_;
    watch_delay();
    return FrameKind::Concealed;
  }
  return underrun(frame);
}

template <VoiceDecoder Decoder>
void BasicJitterBuffer<Decoder>::watch_delay() {
  window_min_ = std::min(window_min_, queue_.size());
  if (++window_frames_ < kTrimWindow) return;
  if (window_min_ >= target_) surplus_ = window_min_ - (target_ - 1);
  window_frames_ = 0;
  window_min_ = kMaxQueuedPackets + 1;
}

// Decodes the surplus packets so the decoder's state stays continuous; stops at a gap, which
// playback conceals as usual. A packet that does not decode is gone either way.
template <VoiceDecoder Decoder>
void BasicJitterBuffer<Decoder>::trim(std::span<float> out) {
  for (; surplus_ > 0; --surplus_) {
    auto it = lower_bound(*next_seq_);
    if (it == queue_.end() || it->seq != *next_seq_) break;
    const std::vector<std::uint8_t> payload = std::move(it->payload);
    queue_.erase(it);
    (void)(payload.empty() ? decoder_.conceal(out) : decoder_.decode(payload, out));
    ++*next_seq_;
  }
  surplus_ = 0;
}

// Nothing playable: silence, then start over from the lowest queued packet.
template <VoiceDecoder Decoder>
FrameKind BasicJitterBuffer<Decoder>::underrun(std::span<float> frame) {
  std::fill(frame.begin(), frame.end(), 0.0f);
  if (!queue_.empty()) {
    next_seq_ = queue_.front().seq;
    plc_run_ = 0;
  }
  buffering_ = true;
  window_frames_ = 0;
  window_min_ = kMaxQueuedPackets + 1;
  surplus_ = 0;
  decoder_.reset();
  return FrameKind::Silence;
}

extern template class BasicJitterBuffer<OpusVoiceDecoder>;
using JitterBuffer = BasicJitterBuffer<OpusVoiceDecoder>;

}  // namespace vl::client_core
