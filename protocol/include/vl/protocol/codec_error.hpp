#pragma once
// Failures of the message codec and of the fixed-header voice parser.
//
// fmt: "{}" gives the display text (what connection errors embed after "codec: "),
// "{:?}" the textual form, e.g. Decode(TruncatedInput) or FrameTooShort { need: 8, got: 5 }.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vl::protocol {

// Why a body failed to decode.
enum class WireFormatError : std::uint8_t {
  TruncatedInput,
  IntegerTooLong,
  InvalidBool,
  InvalidText,
  InvalidOptionTag,
  InvalidVariant,
};

// Why encoding failed. The records always encode; only running out of memory remains.
enum class EncodeError : std::uint8_t { OutOfMemory };

// One fixed English sentence per kind.
std::string_view description(WireFormatError e) noexcept;
std::string_view description(EncodeError e) noexcept;
// The kind's name, e.g. "TruncatedInput".
std::string_view name(WireFormatError e) noexcept;
std::string_view name(EncodeError e) noexcept;

struct CodecError {
  enum class Kind : std::uint8_t { Encode, Decode, BufferTooSmall, FrameTooShort };

  Kind kind = Kind::Decode;
  EncodeError encode_error = EncodeError::OutOfMemory;     // meaningful for Encode
  WireFormatError wire = WireFormatError::TruncatedInput;  // meaningful for Decode
  std::uint64_t need = 0;                                  // BufferTooSmall, FrameTooShort
  std::uint64_t got = 0;                                   // BufferTooSmall, FrameTooShort

  static constexpr CodecError encode(EncodeError e) noexcept {
    return {.kind = Kind::Encode, .encode_error = e};
  }
  static constexpr CodecError decode(WireFormatError e) noexcept {
    return {.kind = Kind::Decode, .wire = e};
  }
  static constexpr CodecError buffer_too_small(std::uint64_t need, std::uint64_t got) noexcept {
    return {.kind = Kind::BufferTooSmall, .need = need, .got = got};
  }
  static constexpr CodecError frame_too_short(std::uint64_t need, std::uint64_t got) noexcept {
    return {.kind = Kind::FrameTooShort, .need = need, .got = got};
  }

  // Display text, e.g. "decode: unexpected end of input" or
  // "frame too short: need 8 bytes, got 5".
  std::string message() const;
  // Textual form, e.g. "Decode(TruncatedInput)".
  std::string textual() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;
};

}  // namespace vl::protocol

namespace vl::protocol {
// Shared parse for formatters that accept "{}" (the display text) and "{:?}" (the textual form).
struct DebugFlagFormatter {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
    return it;
  }
};
}  // namespace vl::protocol

template <>
struct fmt::formatter<vl::protocol::WireFormatError> : vl::protocol::DebugFlagFormatter {
  auto format(vl::protocol::WireFormatError e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}",
                          debug ? vl::protocol::name(e) : vl::protocol::description(e));
  }
};

template <>
struct fmt::formatter<vl::protocol::CodecError> : vl::protocol::DebugFlagFormatter {
  auto format(const vl::protocol::CodecError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? e.textual() : e.message());
  }
};
