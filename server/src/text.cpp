// White-space trimming and character-bounded prefixes.
#include "vl/server/text.hpp"

#include "vl/runtime/utf8.hpp"

namespace vl::server {

std::string_view unicode_trim(std::string_view text) {
  return runtime::trim_white_space(text, runtime::Utf8Kind::IllFormed);
}

// Both limits hold at once, and a character is taken whole or not at all: with max_bytes 4, "aéé"
// (1+2+2 bytes) gives 3 bytes, since the next end, 5, is over.
std::string_view first_chars(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
    const std::size_t next = i + runtime::read_utf8(text, i).length;
    if (next > max_bytes) break;
    i = next;
  }
  return text.substr(0, i);
}

}  // namespace vl::server
