#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vl/client_core/codec_error.hpp"
#include "vl/client_core/decoder.hpp"
#include "vl/client_core/jitter.hpp"
#include "vl/protocol/voice.hpp"

namespace vl::client_core {

// y = x / (1 + |x|): every sample, quiet or loud, stays strictly inside (-1, 1).
inline float soft_clip(float x) {
  return x / (1.0f + std::fabs(x));
}

using MixerClock = std::chrono::steady_clock;

// A hostile server can make up sender ids without end: the mixer keeps at most this many, and a
// new one takes the place of the sender heard least recently only when that one has been quiet
// for longer than kSenderQuietBeforeEviction.
inline constexpr std::size_t kMaxSenders = 64;
inline constexpr std::chrono::seconds kSenderQuietBeforeEviction{1};

// What became of a pushed packet.
struct PushOutcome {
  bool taken = true;                     // false: every place is held by a recent sender
  std::optional<std::uint32_t> evicted;  // the sender whose buffer made room for this one
  friend bool operator==(const PushOutcome&, const PushOutcome&) = default;
};

// Mixes every sender's voice into one mono 10 ms frame per tick. Owned and called by the
// engine's event loop only.
template <VoiceDecoderFactory Factory>
class BasicMixer {
 public:
  using Decoder = typename std::invoke_result_t<Factory&>::value_type;
  using Buffer = BasicJitterBuffer<Decoder>;

  // `depth` is the prebuffer depth of every sender's jitter buffer (0 counts as 1).
  explicit BasicMixer(unsigned depth, Factory factory = Factory{})
      : factory_(std::move(factory)), depth_(depth) {}

  // Queues the packet in its sender's buffer, creating buffer and decoder on the sender's
  // first packet; `now` is when it arrived. A new sender beyond kMaxSenders evicts the one
  // heard least recently when that one was last heard more than 1 s before `now`, else the
  // packet is dropped (not taken). Fails with `Opus` when no decoder can be made (the packet
  // is dropped, nobody is evicted). Gains and mutes of an evicted sender stay.
  std::expected<PushOutcome, VoiceCodecError> push_packet(protocol::VoicePacket packet,
                                                          MixerClock::time_point now);

  // Writes the mixed frame into the first 480 samples of `out` and returns how many
  // senders were heard. Fails with `OutputTooSmall` only; no buffer moves then. A sender
  // whose packet does not decode is silent for this tick while the others are mixed.
  std::expected<std::uint32_t, VoiceCodecError> mix(std::span<float> out);

  // Stores the gain limited to 0.0..2.0. A NaN gain counts as 0.0, deliberately: the sender
  // is silenced (and still counted as active) rather than turning every sample of the mix
  // into NaN.
  void set_gain(std::uint32_t id, float gain) {
    gains_[id] = std::fmin(std::fmax(gain, 0.0f), 2.0f);
  }
  void set_muted(std::uint32_t id, bool muted) { mutes_[id] = muted; }
  // Drops the sender's buffer (with its decoder and queued packets), gain and mute.
  void remove_peer(std::uint32_t id) {
    peers_.erase(id);
    gains_.erase(id);
    mutes_.erase(id);
  }

  const Buffer* peer(std::uint32_t id) const {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : &it->second.buffer;
  }
  std::size_t peer_count() const { return peers_.size(); }
  // The senders that have a buffer, in id order.
  std::vector<std::uint32_t> peer_ids() const {
    std::vector<std::uint32_t> ids;
    ids.reserve(peers_.size());
    for (const auto& entry : peers_) ids.push_back(entry.first);
    return ids;
  }
  float gain(std::uint32_t id) const {
    auto it = gains_.find(id);
    return it == gains_.end() ? 1.0f : it->second;
  }
  bool muted(std::uint32_t id) const {
    auto it = mutes_.find(id);
    return it != mutes_.end() && it->second;
  }

 private:
  Factory factory_;
  // Reused for every sender and tick.
  std::array<float, kFrameSamples> scratch_{};
  struct Peer {
    Buffer buffer;
    MixerClock::time_point last_heard;
  };
  std::map<std::uint32_t, Peer> peers_;
  // Independent of peers_: settings may precede a sender's first packet and outlive its buffer.
  std::map<std::uint32_t, float> gains_;
  std::map<std::uint32_t, bool> mutes_;
  unsigned depth_;
};

template <VoiceDecoderFactory Factory>
std::expected<PushOutcome, VoiceCodecError> BasicMixer<Factory>::push_packet(
    protocol::VoicePacket packet, MixerClock::time_point now) {
  PushOutcome outcome;
  auto it = peers_.find(packet.sender_id);
  if (it == peers_.end()) {
    auto oldest = peers_.end();
    if (peers_.size() >= kMaxSenders) {
      oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second.last_heard < b.second.last_heard;
      });
      if (now - oldest->second.last_heard <= kSenderQuietBeforeEviction) {
        outcome.taken = false;
        return outcome;
      }
    }
    auto decoder = factory_();
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    if (oldest != peers_.end()) {
      outcome.evicted = oldest->first;
      peers_.erase(oldest);
    }
    it = peers_.emplace(packet.sender_id, Peer{Buffer(std::move(*decoder), depth_), now}).first;
  }
  it->second.last_heard = now;
  it->second.buffer.insert(packet.seq, std::move(packet.payload));
  return outcome;
}

template <VoiceDecoderFactory Factory>
std::expected<std::uint32_t, VoiceCodecError> BasicMixer<Factory>::mix(std::span<float> out) {
  if (out.size() < kFrameSamples) {
    return std::unexpected(
        VoiceCodecError{VoiceCodecError::OutputTooSmall{kFrameSamples, out.size()}});
  }
  const auto frame = out.first(kFrameSamples);
  std::fill(frame.begin(), frame.end(), 0.0f);
  std::uint32_t active = 0;
  for (auto& [id, peer] : peers_) {
    // Muted senders advance too, so unmuting resumes at the current point of their stream.
    auto kind = peer.buffer.next_frame(scratch_);
    if (!kind || muted(id) || *kind == FrameKind::Silence) continue;
    ++active;
    const float g = gain(id);
    for (std::size_t i = 0; i < kFrameSamples; ++i) frame[i] += g * scratch_[i];
  }
  for (float& x : frame) x = soft_clip(x);
  return active;
}

extern template class BasicMixer<OpusDecoderFactory>;
using Mixer = BasicMixer<OpusDecoderFactory>;

}  // namespace vl::client_core
