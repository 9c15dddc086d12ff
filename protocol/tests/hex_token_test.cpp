/*
 * Converts ClientToken values to text and back over a table, then checks that parse_hex_token also
 * takes upper-case digits and answers nullopt for malformed text.
 */
#include "vl/protocol/hex_token.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vl::protocol {
namespace {

TEST(HexToken, TwoLowerCaseDigitsPerByte) {
  struct Case {
    ClientToken token;
    const char* text;
  };
  // A short initialiser leaves the remaining bytes zero, so {0xff} is one ff byte followed by
  // fifteen 00 bytes.
  const std::vector<Case> cases = {
      {{}, "00000000000000000000000000000000"},
      {{0xff}, "ff000000000000000000000000000000"},
      {{0x00, 0x1f, 0xa0}, "001fa000000000000000000000000000"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32,
        0x10},
       "0123456789abcdeffedcba9876543210"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_token(c.token), c.text);
    EXPECT_EQ(parse_hex_token(c.text), c.token) << c.text;
  }
}

TEST(HexToken, ParsesExactlyThirtyTwoDigitsOfEitherCase) {
  const ClientToken mixed = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(parse_hex_token("0123456789ABCDEFfedcba9876543210"), mixed);
  struct Case {
    const char* label;
    const char* text;
  };
  // Two entries have a wrong length; the others keep 32 characters and spoil one of them. A parser
  // that skips leading blanks or takes a sign, as strtoul does, would fail on the last two.
  const std::vector<Case> rejected = {
      {"empty", ""},
      {"31 digits", "0123456789abcdeffedcba987654321"},
      {"33 digits", "0123456789abcdeffedcba98765432100"},
      {"a g", "0123456789abcdeffedcba987654321g"},
      {"a blank", " 123456789abcdeffedcba9876543210"},
      {"a sign", "+123456789abcdeffedcba9876543210"},
  };
  for (const auto& c : rejected) EXPECT_EQ(parse_hex_token(c.text), std::nullopt) << c.label;
}

}  // namespace
}  // namespace vl::protocol
