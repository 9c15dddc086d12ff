#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "vl/client_core/codec_error.hpp"

struct OpusEncoder;

namespace vl::client_core {

// One libopus encoder (48 kHz, mono, VOIP, 64 kbit/s, in-band FEC, 10 % expected loss).
// Move-only; the libopus state is destroyed with the object.
class VoiceEncoder {
 public:
  int channels() const { return channels_; }
  OpusEncoder* get() const { return state_.get(); }

 private:
  struct Destroy {
    void operator()(OpusEncoder* state) const;
  };

  VoiceEncoder(OpusEncoder* state, int channels) : state_(state), channels_(channels) {}
  friend std::expected<VoiceEncoder, VoiceCodecError> new_voice_encoder();

  std::unique_ptr<OpusEncoder, Destroy> state_;
  int channels_;
};

// Creates and configures an encoder; fails with `Opus` naming the failing create or control call.
std::expected<VoiceEncoder, VoiceCodecError> new_voice_encoder();

// Encodes one frame of exactly 480 samples into `out`; returns the packet length (at most 1275).
// Fails with `WrongFrameSize` for any other frame length, or `Opus` when libopus refuses.
std::expected<std::size_t, VoiceCodecError> encode_voice_frame(
    VoiceEncoder& encoder, std::span<const float> frame,
    std::span<std::uint8_t, kMaxPacketBytes> out);

}  // namespace vl::client_core
