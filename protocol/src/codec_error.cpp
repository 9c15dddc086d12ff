/*
 * Turns the codec's errors into text in two styles: a plain phrase for people and the bare
 * identifier for debug output. CodecError::message() builds on description(), textual() on name(),
 * and both switch on kind first, since kind decides which of the other fields carries meaning. The
 * switches have no default, which lets a compiler warn about a missing enumerator; the return
 * after each one covers a value outside the enum.
 */
#include "vl/protocol/codec_error.hpp"

namespace vl::protocol {

std::string_view description(WireFormatError e) noexcept {
  switch (e) {
    case WireFormatError::TruncatedInput:
      return "unexpected end of input";
    case WireFormatError::IntegerTooLong:
      return "variable-length integer too long";
    case WireFormatError::InvalidBool:
      return "invalid boolean byte";
    case WireFormatError::InvalidText:
      return "text is not valid utf-8";
    case WireFormatError::InvalidOptionTag:
      return "invalid option tag";
    case WireFormatError::InvalidVariant:
      return "invalid variant index";
  }
  return "unknown wire format error";
}

std::string_view name(WireFormatError e) noexcept {
  switch (e) {
    case WireFormatError::TruncatedInput:
      return "TruncatedInput";
    case WireFormatError::IntegerTooLong:
      return "IntegerTooLong";
    case WireFormatError::InvalidBool:
      return "InvalidBool";
    case WireFormatError::InvalidText:
      return "InvalidText";
    case WireFormatError::InvalidOptionTag:
      return "InvalidOptionTag";
    case WireFormatError::InvalidVariant:
      return "InvalidVariant";
  }
  return "Unknown";
}

std::string_view description(EncodeError e) noexcept {
  switch (e) {
    case EncodeError::OutOfMemory:
      return "out of memory";
  }
  return "unknown encode error";
}

std::string_view name(EncodeError e) noexcept {
  switch (e) {
    case EncodeError::OutOfMemory:
      return "OutOfMemory";
  }
  return "Unknown";
}

// Encode reads encode_error, Decode reads wire, and the two size errors read need and got; the
// rest are ignored for that kind.
std::string CodecError::message() const {
  switch (kind) {
    case Kind::Encode:
      return fmt::format("encode: {}", description(encode_error));
    case Kind::Decode:
      return fmt::format("decode: {}", description(wire));
    case Kind::BufferTooSmall:
      return fmt::format("buffer too small: need {} bytes, got {}", need, got);
    case Kind::FrameTooShort:
      return fmt::format("frame too short: need {} bytes, got {}", need, got);
  }
  return "codec error";
}

std::string CodecError::textual() const {
  switch (kind) {
    case Kind::Encode:
      return fmt::format("Encode({})", name(encode_error));
    case Kind::Decode:
      return fmt::format("Decode({})", name(wire));
    case Kind::BufferTooSmall:
      // Doubled braces are fmt's escape for literal ones, so need 10 and got 3 print as
      // BufferTooSmall { need: 10, got: 3 }.
      return fmt::format("BufferTooSmall {{ need: {}, got: {} }}", need, got);
    case Kind::FrameTooShort:
      return fmt::format("FrameTooShort {{ need: {}, got: {} }}", need, got);
  }
  return "CodecError";
}

}  // namespace vl::protocol
