#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <type_traits>

#include "vl/client_core/codec_error.hpp"

struct OpusDecoder;

namespace vl::client_core {

// What the jitter buffer needs from a decoder. `out` holds at least one frame (480 samples)
// and its length is the frame size; both calls return the number of samples written at the
// front of `out`.
template <class D>
concept VoiceDecoder = std::movable<D> &&
    requires(D& decoder, std::span<const std::uint8_t> packet, std::span<float> out) {
  // Decodes one non-empty packet.
  { decoder.decode(packet, out) } -> std::same_as<std::expected<std::size_t, VoiceCodecError>>;
  // Makes up one missing frame (loss concealment).
  { decoder.conceal(out) } -> std::same_as<std::expected<std::size_t, VoiceCodecError>>;
  // Forgets all state, as after an underrun.
  decoder.reset();
};

// A callable that makes a fresh decoder for a new sender.
template <class F>
concept VoiceDecoderFactory = requires(F& factory) {
  requires VoiceDecoder<typename std::invoke_result_t<F&>::value_type>;
  {
    factory()
    }
    -> std::same_as<std::expected<typename std::invoke_result_t<F&>::value_type, VoiceCodecError>>;
};

// One libopus decoder (48 kHz, mono). Move-only; the state is destroyed with the object.
class OpusVoiceDecoder {
 public:
  // Fails with `Opus` ("opus_decode_float", code) when libopus refuses the packet.
  std::expected<std::size_t, VoiceCodecError> decode(std::span<const std::uint8_t> packet,
                                                     std::span<float> out);
  // Loss concealment for one frame of out.size() samples (libopus takes multiples of 2.5 ms);
  // fails like decode.
  std::expected<std::size_t, VoiceCodecError> conceal(std::span<float> out);
  // OPUS_RESET_STATE.
  void reset();

  int channels() const { return channels_; }

 private:
  struct Destroy {
    void operator()(OpusDecoder* state) const;
  };

  OpusVoiceDecoder(OpusDecoder* state, int channels) : state_(state), channels_(channels) {}
  friend std::expected<OpusVoiceDecoder, VoiceCodecError> new_voice_decoder();

  std::unique_ptr<OpusDecoder, Destroy> state_;
  int channels_;
};

// Creates a decoder; fails with `Opus` ("opus_decoder_create", code).
std::expected<OpusVoiceDecoder, VoiceCodecError> new_voice_decoder();

struct OpusDecoderFactory {
  std::expected<OpusVoiceDecoder, VoiceCodecError> operator()() const {
    return new_voice_decoder();
  }
};

static_assert(VoiceDecoder<OpusVoiceDecoder>);
static_assert(VoiceDecoderFactory<OpusDecoderFactory>);

}  // namespace vl::client_core
