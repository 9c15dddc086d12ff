/*
 * Wraps one libopus decoder state and reports its failures as VoiceCodecError. decode() and
 * conceal() advance the same state, so they have to be called in playback order; reset() clears
 * the history but keeps the state allocated.
 */
#include "vl/client_core/decoder.hpp"

#include <opus/opus.h>

namespace vl::client_core {

void OpusVoiceDecoder::Destroy::operator()(OpusDecoder* state) const {
  opus_decoder_destroy(state);
}

std::expected<OpusVoiceDecoder, VoiceCodecError> new_voice_decoder() {
  int err = OPUS_OK;
  OpusDecoder* raw = opus_decoder_create(kSampleRate, kChannels, &err);
  if (err != OPUS_OK || raw == nullptr) {
    // Nothing owns raw yet, so this path has to free it itself.
    if (raw != nullptr) opus_decoder_destroy(raw);
    return std::unexpected(opus_error("opus_decoder_create", err));
  }
  return OpusVoiceDecoder(raw, kChannels);
}

std::expected<std::size_t, VoiceCodecError> OpusVoiceDecoder::decode(
    std::span<const std::uint8_t> packet, std::span<float> out) {
  // out holds interleaved samples, while libopus counts per channel: hence the division here and
  // the multiplication on return.
  const int n =
      opus_decode_float(state_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                        out.data(), static_cast<int>(out.size()) / channels_, 0);
  if (n < 0) return std::unexpected(opus_error("opus_decode_float", n));
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_);
}

std::expected<std::size_t, VoiceCodecError> OpusVoiceDecoder::conceal(std::span<float> out) {
  // A null packet of length 0 asks libopus to conceal a loss; out's size sets how much audio is
  // made up.
  const int n = opus_decode_float(state_.get(), nullptr, 0, out.data(),
                                  static_cast<int>(out.size()) / channels_, 0);
  if (n < 0) return std::unexpected(opus_error("opus_decode_float", n));
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_);
}

void OpusVoiceDecoder::reset() {
  opus_decoder_ctl(state_.get(), OPUS_RESET_STATE);
}

}  // namespace vl::client_core
