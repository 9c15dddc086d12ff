#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vl/protocol/voice.hpp"

namespace vl::client_core {

using protocol::kChannels;
using protocol::kFrameSamples;
using protocol::kSampleRate;
// Largest Opus packet the encoder writes (and the largest a single frame can be).
inline constexpr std::size_t kMaxPacketBytes = 1275;

// Error shared by the encoder, the decoders, the jitter buffer and the mixer.
struct VoiceCodecError {
  // A libopus call failed. `call` always names a static string (a libopus function,
  // possibly with a control request), so errors never allocate.
  struct Opus {
    std::string_view call;
    std::int32_t code;  // -1 to -8, see map_opus_code
    bool operator==(const Opus&) const = default;
  };
  struct WrongFrameSize {
    std::size_t expected;
    std::size_t got;
    bool operator==(const WrongFrameSize&) const = default;
  };
  struct OutputTooSmall {
    std::size_t need;
    std::size_t got;
    bool operator==(const OutputTooSmall&) const = default;
  };

  std::variant<Opus, WrongFrameSize, OutputTooSmall> value;

  bool operator==(const VoiceCodecError&) const = default;

  // "opus: <call>: <libopus text>", "wrong frame size: expected N samples, got M" or
  // "output buffer too small: need N bytes, got M".
  std::string message() const;
};

// libopus codes -1 to -7 are kept; anything else (including 0 reported with a null state)
// becomes -8, libopus's "unknown error".
std::int32_t map_opus_code(int code);

// An `Opus` error for `call` with the mapped `code`.
VoiceCodecError opus_error(std::string_view call, int code);

}  // namespace vl::client_core

template <>
struct fmt::formatter<vl::client_core::VoiceCodecError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vl::client_core::VoiceCodecError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
