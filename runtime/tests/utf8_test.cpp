/*
 * Checks UTF-8 reading, validation, lossy repair and trimming against tables of byte strings, and
 * the vector validator against the scalar one on random input. Reading sorts each position into
 * well-formed, ill-formed or no sequence, and trimming takes one of these kinds as its limit.
 * Validation is stricter than reading: bytes that still read as an ill-formed character make the
 * whole text invalid.
 */
#include "vl/runtime/utf8.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl/runtime/detail/utf8.hpp"

namespace vl::runtime {
namespace {

using K = Utf8Kind;

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The separator goes before every byte but the first, so C3 A4 prints as "C3 A4".
  for (const auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // The span borrows the text's bytes, so the text must outlive it.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Utf8, ReadsTheCharacterAtAPosition) {
  struct Case {
    std::string_view text;
    std::size_t at;
    char32_t value;
    std::size_t length;
    Utf8Kind kind;
  };
  // The value is put together from the payload bits even when the result is not allowed: E2 82 AC
  // gives 0x2000 + 0x80 + 0x2C = 0x20AC, and the overlong C0 A0 gives 0x20 with length 2. A lead
  // without its continuations falls back to one byte.
  const Case cases[] = {
      {"A", 0, 0x41, 1, K::WellFormed},
      {"\xC3\xA4", 0, 0xE4, 2, K::WellFormed},
      {"\xE2\x82\xAC", 0, 0x20AC, 3, K::WellFormed},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4, K::WellFormed},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, K::WellFormed},
      {"a\xC3\xA4", 1, 0xE4, 2, K::WellFormed},
      // The shape of a sequence, read by its bits: overlongs, a surrogate, beyond U+10FFFF.
      {"\xC0\xA0", 0, 0x20, 2, K::IllFormed},
      {"\xE0\x80\x80", 0, 0x0, 3, K::IllFormed},
      {"\xED\xA0\x80", 0, 0xD800, 3, K::IllFormed},
      {"\xF4\x90\x80\x80", 0, 0x110000, 4, K::IllFormed},
      {"\xF7\xBF\xBF\xBF", 0, 0x1FFFFF, 4, K::IllFormed},
      // One byte of its own value.
      {"\x80", 0, 0x80, 1, K::NoSequence},
      {"\xC3\xA4", 1, 0xA4, 1, K::NoSequence},
      {"\xF8\x88\x80\x80\x80", 0, 0xF8, 1, K::NoSequence},
      {"\xE2\x82", 0, 0xE2, 1, K::NoSequence},
      {"\xC3"
       "(",
       0, 0xC3, 1, K::NoSequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_of(bytes_of(c.text)) + " at " + std::to_string(c.at));
    const Utf8Char got = read_utf8(c.text, c.at);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.kind, c.kind);
  }
}

TEST(Utf8, Validation) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // A hex escape takes in every hex digit that follows, so the literal ending in "a" is split to
  // keep A4 a byte of its own.
  const Case cases[] = {
      {"", true},
      {"hi there, long ascii", true},
      {"\xC3\xA4", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"abcdefgh\xC3\xA4"
       "a",
       true},
      {"\xC3"
       "(",
       false},
      {"\xC3", false},
      {"\x80", false},
      {"\xC0\x80", false},
      {"\xC0\xAF", false},
      {"\xE0\x80\x80", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x80\x80\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},
      {"abcdefgh\xE2\x82", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_of(bytes_of(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // The same bytes at every offset of a longer text, across 16-byte block edges.
    for (std::size_t pad = 0; pad < 40; ++pad) {
      // ASCII on either side can neither complete nor break a sequence, so the verdict must stay
      // the same.
      std::vector<std::uint8_t> longer(pad, 'a');
      const auto b = bytes_of(c.bytes);
      longer.insert(longer.end(), b.begin(), b.end());
      // The tail is 0, 7 or 14 bytes, so a cut-off sequence is tried both at the very end and with
      // text after it.
      longer.resize(longer.size() + (pad % 3) * 7, 'z');
      EXPECT_EQ(is_valid_utf8(longer), c.valid) << "pad " << pad;
      EXPECT_EQ(detail::utf8_valid_scalar(longer.data(), longer.size()), c.valid) << "pad " << pad;
    }
  }
}

TEST(Utf8, VectorAndScalarCheckersAgree) {
  if (!detail::utf8_simd_available()) GTEST_SKIP() << "no SSSE3";
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937_64 rng(7);
  // Bytes drawn mostly from the interesting classes: ASCII, continuations, leads.
  const std::uint8_t palette[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                  0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  const std::string_view valid[] = {"a",
                                    "\xC3\xA4",
                                    "\xE2\x82\xAC",
                                    "\xF0\x9F\x98\x80",
                                    "\xED\x9F\xBF",
                                    "\xF4\x8F\xBF\xBF",
                                    "\xEE\x80\x80"};
  int invalid_seen = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> text;
    // Lengths from 0 to 69 cover empty input, less than one 16-byte block and several blocks with
    // a remainder.
    const int len = static_cast<int>(rng() % 70);
    if (round % 2 == 0) {
      for (int i = 0; i < len; ++i) text.push_back(palette[rng() % std::size(palette)]);
    } else {
      // Purely random bytes are seldom valid when long, so odd rounds join whole characters,
      // overshooting the length by up to three bytes. About half then get one byte replaced, which
      // may or may not make them invalid.
      while (static_cast<int>(text.size()) < len) {
        const auto piece = valid[rng() % std::size(valid)];
        text.insert(text.end(), piece.begin(), piece.end());
      }
      if (!text.empty() && rng() % 2 == 0)
        text[rng() % text.size()] = palette[rng() % std::size(palette)];
    }
    const bool scalar = detail::utf8_valid_scalar(text.data(), text.size());
    invalid_seen += scalar ? 0 : 1;
    ASSERT_EQ(detail::utf8_valid_simd(text.data(), text.size()), scalar) << hex_of(text);
  }
  // Agreement would prove little if nearly all texts were valid, so a minimum of rejected ones is
  // required.
  EXPECT_GT(invalid_seen, 1000);
}

TEST(Utf8, LossyReplacesEachByteOutsideACharacter) {
  struct Case {
    std::string_view in, out;
  };
  // Each byte gets its own U+FFFD, not each broken sequence: the cut-off E2 82 becomes two and the
  // surrogate ED A0 80 three.
  const Case cases[] = {
      {"a\xC3\xA4\xF0\x9F\x98\x80", "a\xC3\xA4\xF0\x9F\x98\x80"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xED\xA0\x80y", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << hex_of(bytes_of(c.in));
}

TEST(Utf8, TrimsWhiteSpaceOfTheKindsAsked) {
  struct Case {
    std::string_view in;
    Utf8Kind least;
    std::string_view out;
  };
  // Trimming stops at the first character from each end that is not white space or is of a kind
  // not admitted. The inner space of "x y" therefore stays, and text made only of white space
  // becomes empty.
  const Case cases[] = {
      {"\t\v\f \xC2\x85x y\xE2\x80\x8A\xE2\x81\x9F", K::WellFormed, "x y"},
      {"\xE2\x80\x8B", K::WellFormed, "\xE2\x80\x8B"},  // zero-width space is not white space
      {" \xE1\x9A\x80 ", K::WellFormed, ""},
      {"\xE3\x80\x80\xE2\x80\xA8", K::NoSequence, ""},
      {" \x80 ", K::WellFormed, "\x80"},
      // An overlong space counts only where ill-formed characters do.
      {"\xC0\xA0x\xC0\xA0", K::WellFormed, "\xC0\xA0x\xC0\xA0"},
      {"\xC0\xA0x\xC0\xA0", K::IllFormed, "x"},
      // Stray bytes 0xA0 and 0x85 count only where they are read by their own value.
      {"\xA0x\x85", K::IllFormed, "\xA0x\x85"},
      {"\xA0x\x85", K::NoSequence, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in, c.least), c.out) << hex_of(bytes_of(c.in));
  }
  EXPECT_EQ(trim_white_space(" \xC0\xA0x "), "\xC0\xA0x");  // strict unless asked
}

}  // namespace
}  // namespace vl::runtime
