#pragma once
// UTF-8 for every layer: one reader of the character at a position, a fast check of whole texts,
// the replacement of bytes that are not UTF-8, and the Unicode white space that texts are trimmed
// of. Callers choose what they accept: the reader says how well-formed each character is.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vl::runtime {

// How the bytes at one position of a text read, from the least to the most well-formed.
enum class Utf8Kind : std::uint8_t {
  // A byte that starts no sequence: a continuation byte, 0xF8 to 0xFF, or a lead byte whose
  // sequence is cut short or broken by a byte that is not a continuation.
  NoSequence,
  // A lead byte and its continuations that are no character's shortest form: an overlong form,
  // a surrogate or a value above U+10FFFF.
  IllFormed,
  WellFormed,
};

struct Utf8Char {
  char32_t value = 0;      // what the bits encode; a NoSequence byte's own value
  std::size_t length = 1;  // bytes taken: 1 to 4, and 1 for NoSequence
  Utf8Kind kind = Utf8Kind::NoSequence;
};

// The character that starts at byte `i` of `text` (i < text.size()).
Utf8Char read_utf8(std::string_view text, std::size_t i) noexcept;

// Whether `byte` continues a sequence (10xxxxxx) rather than starting a character.
constexpr bool is_utf8_continuation(char byte) noexcept {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// True when every character is WellFormed (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with each byte that is not part of a WellFormed character replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Whether the scalar value has the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// `text` without White_Space characters at either end. A character counts as white space only
// when it reads as `least` or better; with NoSequence a stray byte counts by its own value.
std::string_view trim_white_space(std::string_view text,
                                  Utf8Kind least = Utf8Kind::WellFormed) noexcept;

}  // namespace vl::runtime
