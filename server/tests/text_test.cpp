/*
 * Checks character-wise cutting and Unicode trimming of UTF-8 text.
 */
#include "vl/server/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vl::server {
namespace {

TEST(Text, FirstCharsNeverSplitsACharacter) {
  // The literal is split because \x80c would be read as one hex escape.
  const std::string text =
      "ab\xF0\x9F\x98\x80"
      "c";
  EXPECT_EQ(first_chars(text, 2), "ab");
  EXPECT_EQ(first_chars(text, 3), "ab\xF0\x9F\x98\x80");
  // "ab" and the four-byte emoji need six bytes, over the limit of five.
  EXPECT_EQ(first_chars(text, 10, 5), "ab");
  EXPECT_EQ(first_chars(text, 10), text);
  EXPECT_EQ(unicode_trim(" \t\xC2\xA0x y\n"), "x y");
}

}  // namespace
}  // namespace vl::server
