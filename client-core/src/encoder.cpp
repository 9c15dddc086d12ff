/*
 * Sets up a libopus voice encoder, encodes fixed-size frames with it, and defines how libopus
 * codes become a VoiceCodecError and its text. new_voice_encoder() hands out an encoder only once
 * each setting has been accepted. encode_voice_frame() then checks the frame size and returns the
 * packet's length in bytes.
 */
#include "vl/client_core/encoder.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include "vl/runtime/overload.hpp"

namespace vl::client_core {

namespace {

constexpr opus_int32 kBitrate = 64000;
constexpr opus_int32 kExpectedLossPercent = 10;

}  // namespace

std::string VoiceCodecError::message() const {
  return std::visit(
      runtime::Overload{
          [](const Opus& e) { return fmt::format("opus: {}: {}", e.call, opus_strerror(e.code)); },
          [](const WrongFrameSize& e) {
            return fmt::format("wrong frame size: expected {} samples, got {}", e.expected, e.got);
          },
          [](const OutputTooSmall& e) {
            return fmt::format("output buffer too small: need {} bytes, got {}", e.need, e.got);
          },
      },
      value);
}

std::int32_t map_opus_code(int code) {
  // libopus codes run from OPUS_BAD_ARG (-1) down to OPUS_ALLOC_FAIL (-7) and pass unchanged.
  // Anything else becomes -8: a null encoder reported with OPUS_OK, for example, turns 0 into -8
  // and so still reads as an error.
  return code <= OPUS_BAD_ARG && code >= OPUS_ALLOC_FAIL ? code : -8;
}

VoiceCodecError opus_error(std::string_view call, int code) {
  return VoiceCodecError{VoiceCodecError::Opus{call, map_opus_code(code)}};
}

void VoiceEncoder::Destroy::operator()(OpusEncoder* state) const {
  opus_encoder_destroy(state);
}

std::expected<VoiceEncoder, VoiceCodecError> new_voice_encoder() {
  int err = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || raw == nullptr) {
    if (raw != nullptr) opus_encoder_destroy(raw);
    return std::unexpected(opus_error("opus_encoder_create", err));
  }
  // From here the wrapper owns raw, so the early returns below free it; raw stays valid for the
  // ctl calls while encoder lives.
  VoiceEncoder encoder(raw, kChannels);

  // Applied in this order; the first refusal ends the set-up and drops the encoder.
  if (int rc = opus_encoder_ctl(raw, OPUS_SET_BITRATE(kBitrate)); rc < 0) {
    return std::unexpected(opus_error("opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", rc));
  }
  if (int rc = opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1)); rc < 0) {
    return std::unexpected(opus_error("opus_encoder_ctl(OPUS_SET_INBAND_FEC_REQUEST)", rc));
  }
  // In-band FEC adds redundancy only when the expected loss is above zero, so this setting belongs
  // with the one before.
  if (int rc = opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(kExpectedLossPercent)); rc < 0) {
    return std::unexpected(opus_error("opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC_REQUEST)", rc));
  }
  return encoder;
}

std::expected<std::size_t, VoiceCodecError> encode_voice_frame(
    VoiceEncoder& encoder, std::span<const float> frame,
    std::span<std::uint8_t, kMaxPacketBytes> out) {
  // libopus gets a bare pointer and reads kFrameSamples floats from it, so a shorter span must be
  // turned away first.
  if (frame.size() != kFrameSamples) {
    return std::unexpected(
        VoiceCodecError{VoiceCodecError::WrongFrameSize{kFrameSamples, frame.size()}});
  }
  // libopus wants samples per channel, not the total.
  const int frame_size = static_cast<int>(kFrameSamples) / encoder.channels();
  const opus_int32 n = opus_encode_float(encoder.get(), frame.data(), frame_size, out.data(),
                                         static_cast<opus_int32>(out.size()));
  if (n < 0) return std::unexpected(opus_error("opus_encode_float", n));
  return static_cast<std::size_t>(n);
}

}  // namespace vl::client_core
