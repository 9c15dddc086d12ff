#include "vl/app/text.hpp"

#include <fmt/format.h>

#include <vector>

#include "vl/runtime/utf8.hpp"

namespace vl::app {

std::string_view trim_unicode_ws(std::string_view s) {
  // Bytes that are not UTF-8 are read by their own value.
  return runtime::trim_white_space(s, runtime::Utf8Kind::NoSequence);
}

std::string_view first_chars(std::string_view s, std::size_t n, bool* cut) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (runtime::is_utf8_continuation(s[i])) continue;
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
    if (!runtime::is_utf8_continuation(s[i])) starts.push_back(i);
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
