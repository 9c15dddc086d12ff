/*
 * Fills protocol values with pseudo-random content for tests. A caller seeds RandomValues, then
 * either fills a value in place or asks message for a chosen variant alternative. fill picks a
 * branch by type at compile time and calls itself for nested fields and container elements.
 * Everything draws from one generator, so the order of calls decides the values.
 */
#pragma once
// Seeded random values of every record and message variant, driven by the same
// field lists the codec uses, so a new field is covered without touching this.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vl/protocol/describe.hpp"
#include "vl/protocol/records.hpp"

namespace vl::protocol::test {

class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  template <class T>
  void fill(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = coin();
    } else if constexpr (std::is_integral_v<T>) {
      // Spread over every varint length, extremes included.
      const int bits = pick(0, static_cast<int>(sizeof(T) * 8));
      // Shifting a 64-bit value by 64 is undefined, hence the separate case. 3 bits give mask 7, 0
      // bits give mask 0 and so the value 0.
      const std::uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
      v = static_cast<T>(rng_() & mask);
    } else if constexpr (WireEnum<T>) {
      // Relies on enumerators running from 0 to kEnumSize - 1 without gaps.
      v = static_cast<T>(pick(0, static_cast<int>(kEnumSize<T>) - 1));
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (describe::Described<T>) {
      describe::for_each_field<T>([&](const auto& f) { fill(v.*(f.member)); });
    } else {
      fill_container(v);
    }
  }

  template <class Variant>
  Variant message(std::size_t index) {
    Variant m;
    // The default-constructed variant holds its first alternative, and an index past the end
    // leaves it so.
    emplace_at(m, index, std::make_index_sequence<std::variant_size_v<Variant>>{});
    std::visit([&](auto& alt) { fill(alt); }, m);
    return m;
  }

 private:
  template <class T>
  void fill_container(std::optional<T>& v) {
    if (coin()) {
      fill(v.emplace());
    } else {
      v.reset();
    }
  }
  template <class T>
  void fill_container(std::vector<T>& v) {
    v.resize(static_cast<std::size_t>(pick(0, 6)));
    for (auto& e : v) fill(e);
  }
  template <class T, std::size_t N>
  void fill_container(std::array<T, N>& v) {
    for (auto& e : v) fill(e);
  }

  template <class Variant, std::size_t... I>
  static void emplace_at(Variant& m, std::size_t index, std::index_sequence<I...>) {
    ((index == I ? (void)m.template emplace<I>() : void()), ...);
  }

  std::string text() {
    // Pieces are whole UTF-8 sequences of one to four bytes, so any concatenation stays valid
    // UTF-8.
    static constexpr std::array<std::string_view, 8> pieces = {
        "a", "Z", " ", "\"", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n"};
    std::string s;
    const int n = pick(0, 12);
    for (int i = 0; i < n; ++i) s += pieces[static_cast<std::size_t>(pick(0, 7))];
    return s;
  }

  bool coin() { return (rng_() & 1) != 0; }
  // Both bounds are inclusive. The standard leaves the distribution's algorithm open, so one seed
  // may give other values with another standard library.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::mt19937_64 rng_;
};

}  // namespace vl::protocol::test
