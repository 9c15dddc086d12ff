// Test signals and their measurement: a sine generator, RMS and a Goertzel power probe.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace vl::test {

inline std::vector<float> sine(double hz, float amplitude, std::size_t samples,
                               double rate = 48000) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = amplitude * static_cast<float>(
                             std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

inline double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double{v} * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// Power of `x` at `hz` (Goertzel), normalised so a full-scale sine gives about 0.25.
inline double tone_power(std::span<const float> x, double hz, double rate = 48000) {
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(x.size());
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

inline double db(double ratio) {
  return 10 * std::log10(ratio);
}

}  // namespace vl::test
