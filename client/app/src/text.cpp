#include "vl/app/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace vl::app {
namespace {

// Decodes the scalar value at `i` (advancing `i`); invalid bytes decode as themselves.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      c = b0;
      break;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;  // one past the last character that is not white space
  for (std::size_t i = begin; i < s.size();) {
    if (!is_white_space(decode(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view s, std::size_t n, bool* cut) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(s[i])) continue;
    if (count == n) {
      if (cut) *cut = true;
      return s.substr(0, i);
    }
    ++count;
  }
  if (cut) *cut = false;
  return s;
}

std::string ellipsize(std::string_view s, std::size_t n) {
  bool cut = false;
  std::string out(first_chars(s, n, &cut));
  if (cut) out += "…";
  return out;
}

std::string_view first_line(std::string_view s) {
  const auto pos = s.find_first_of("\r\n");
  return pos == std::string_view::npos ? s : s.substr(0, pos);
}

std::string fit_width(std::string_view s, float width, const Measure& measure) {
  if (measure(s) <= width) return std::string(s);
  // Where each character starts; the widths of the starts grow with each character added.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(s[i])) starts.push_back(i);
  }
  const auto start_of = [&](std::size_t chars) {
    return fmt::format("{}…", s.substr(0, starts[chars]));
  };
  if (starts.empty() || measure(start_of(0)) > width) return {};
  std::size_t lo = 0, hi = starts.size() - 1;  // start_of(lo) fits; the whole text does not
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (measure(start_of(mid)) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return start_of(lo);
}

}  // namespace vl::app
