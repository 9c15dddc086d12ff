// UTF-8 text rules shared by display names, channel names and message bodies.
#pragma once

#include <cstddef>
#include <string_view>

namespace vl::server {

// Removes Unicode White_Space at both ends of a UTF-8 text.
std::string_view unicode_trim(std::string_view text);

// The longest start of a UTF-8 text with at most `max_chars` Unicode scalar values and at most
// `max_bytes` bytes, never splitting a character.
std::string_view first_chars(std::string_view text, std::size_t max_chars,
                             std::size_t max_bytes = std::string_view::npos);

}  // namespace vl::server
