/*
 * Checks the text helpers on UTF-8 input: trimming, cutting by characters and taking the first
 * line.
 */
#include "vl/app/text.hpp"

#include <gtest/gtest.h>

namespace vl::app {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  example.org:5000 ", "example.org:5000"},
      {"\t\n word \r\n", "word"},
      {"\u00a0\u3000name\u2028\u200a", "name"},
      {"a  b", "a  b"},
      {"   ", ""},
      {"", ""},
      {"\u200bx", "\u200bx"},  // zero width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_ws(c.in), c.out) << c.in;
}

TEST(Text, CutsByCharactersNeverInsideOne) {
  const std::string umlauts60(60 * 2, ' ');
  std::string a60;
  for (int i = 0; i < 60; ++i) a60 += "ä";
  EXPECT_EQ(ellipsize(a60, 60), a60);
  // The "…" comes on top of the limit: 61 characters become 60 and the mark. Text of exactly 60
  // stays unmarked.
  EXPECT_EQ(ellipsize(a60 + "ö", 60), a60 + "…");
  std::string emoji60;
  // Four bytes each, so 240 bytes must still count as 60 characters.
  for (int i = 0; i < 60; ++i) emoji60 += "🔊";
  EXPECT_EQ(ellipsize(emoji60, 60), emoji60);
  EXPECT_EQ(ellipsize("abc", 2), "ab…");
  // A stray continuation byte stays with the character before it.
  EXPECT_EQ(first_chars("a\x80"
                        "bc",
                        1),
            "a\x80");
}

TEST(Text, FirstLine) {
  EXPECT_EQ(first_line("one\ntwo"), "one");
  // The carriage return of a Windows line end is dropped along with the break.
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  EXPECT_EQ(first_line("only"), "only");
}

}  // namespace
}  // namespace vl::app
