#pragma once
// A slider's label, range and printed value: the page's rule clamps to the range it draws.

#include <algorithm>
#include <string_view>

namespace vl::app {

template <class T>
struct Slider {
  std::string_view label;
  T min;
  T max;
  const char* format;  // printf form of the value on the knob
  constexpr T clamp(T v) const { return std::clamp(v, min, max); }
};

}  // namespace vl::app
