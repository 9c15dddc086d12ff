// UTF-8 text rules shared by display names, channel names and message bodies.
#pragma once

#include <cstddef>
#include <string_view>

namespace vl::server {

// One decoded scalar value and the bytes it took; an invalid sequence yields one byte with
// `ok` false.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool ok;
};

// The character that starts at byte `i` of `text` (i < text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t i);

// Whether the scalar value has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes Unicode White_Space at both ends of a UTF-8 text.
std::string_view unicode_trim(std::string_view text);

// The longest start of a UTF-8 text with at most `max_chars` Unicode scalar values and at most
// `max_bytes` bytes, never splitting a character.
std::string_view first_chars(std::string_view text, std::size_t max_chars,
                             std::size_t max_bytes = std::string_view::npos);

}  // namespace vl::server
