#pragma once

// A stand-in decoder whose output is chosen by the test: a fake packet names the value of
// every sample and how many samples it decodes to.

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "vl/client_core/codec_error.hpp"

namespace vl::client_core::test {

// Every concealed sample holds this value.
inline constexpr float kConcealValue = 0.125f;

// Shared between a test and all decoders its factory made.
struct FakeDecoderLog {
  int decodes = 0;
  std::vector<float> decoded;  // the value of every packet decoded, in order
  int conceals = 0;
  int resets = 0;
  bool fail_create = false;
};

// A packet that decodes to `samples` samples of `value`.
inline std::vector<std::uint8_t> fake_packet(float value, std::uint16_t samples = 480) {
  std::vector<std::uint8_t> bytes(6);
  std::memcpy(bytes.data(), &value, 4);
  std::memcpy(bytes.data() + 4, &samples, 2);
  return bytes;
}

// A packet the fake refuses, the way libopus refuses junk.
inline std::vector<std::uint8_t> bad_packet() {
  return {0xff};
}

class FakeDecoder {
 public:
  explicit FakeDecoder(std::shared_ptr<FakeDecoderLog> log) : log_(std::move(log)) {}

  std::expected<std::size_t, VoiceCodecError> decode(std::span<const std::uint8_t> packet,
                                                     std::span<float> out) {
    ++log_->decodes;
    if (packet.size() != 6) return std::unexpected(opus_error("opus_decode_float", -4));
    float value = 0;
    std::uint16_t samples = 0;
    std::memcpy(&value, packet.data(), 4);
    std::memcpy(&samples, packet.data() + 4, 2);
    if (samples > out.size()) return std::unexpected(opus_error("opus_decode_float", -2));
    std::fill(out.begin(), out.begin() + samples, value);
    log_->decoded.push_back(value);
    return samples;
  }

  std::expected<std::size_t, VoiceCodecError> conceal(std::span<float> out) {
    ++log_->conceals;
    std::fill(out.begin(), out.end(), kConcealValue);
    return out.size();
  }

  void reset() { ++log_->resets; }

 private:
  std::shared_ptr<FakeDecoderLog> log_;
};

struct FakeDecoderFactory {
  std::shared_ptr<FakeDecoderLog> log = std::make_shared<FakeDecoderLog>();

  std::expected<FakeDecoder, VoiceCodecError> operator()() const {
    if (log->fail_create) return std::unexpected(opus_error("opus_decoder_create", -7));
    return FakeDecoder(log);
  }
};

}  // namespace vl::client_core::test
