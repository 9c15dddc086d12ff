/*
 * Checks the identity helpers with tables of values and repeated draws: cleaning a display name,
 * hashing a token to lowercase hex, matching a token against a list of hashes, and drawing random
 * tokens. The table loops trace their input, so a failure shows which row broke. The tests share
 * no state.
 */
#include "vl/server/identity.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vl::server {
namespace {

TEST(Identity, SanitizeDisplayName) {
  struct Case {
    std::string in, out;
  };
  // Four UTF-8 bytes make this one character, so a limit of 32 counted in bytes would keep only
  // eight of them.
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emoji40, emoji32;
  for (int i = 0; i < 40; ++i) emoji40 += emoji;
  for (int i = 0; i < 32; ++i) emoji32 += emoji;
  const std::vector<Case> cases = {
      {"  Ann  ", "Ann"},
      {"A#n\x01n", "Ann"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {"###", "guest"},
      {"   ", "guest"},
      {"", "guest"},
      {"# Ann", " Ann"},       // the trim runs before the filter
      {"An\xC2\x85n", "Ann"},  // U+0085 inside is dropped
      {"\xE3\x80\x80"
       "Ann\xE2\x80\xA8",
       "Ann"},  // ideographic space, line separator
      {"A\x7Fn\xC2\x9Fn", "Ann"},
      {emoji40, emoji32},  // a 4-byte character counts once
      {std::string(10, '#') + std::string(40, 'b'), std::string(32, 'b')},  // dropped ones are free
      {"Zoë", "Zoë"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_display_name(c.in), c.out);
  }
}

TEST(Identity, Sha256HexAndAdminTokens) {
  const std::string secret_hash =
      "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
  EXPECT_EQ(sha256_hex("secret"), secret_hash);
  std::string upper = secret_hash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::vector<std::string> hashes;
    std::string token;
    bool admin;
  };
  // Letter case and position in the list don't matter, but 63 of the 64 digits are no match, and
  // an empty entry must not admit an empty token.
  const std::vector<Case> cases = {
      {{secret_hash}, "secret", true},
      {{upper}, "secret", true},
      {{"00", secret_hash}, "secret", true},
      {{secret_hash}, "Secret", false},
      {{secret_hash}, "", false},
      {{""}, "", false},
      {{secret_hash.substr(0, 63)}, "secret", false},
      {{}, "secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(is_admin_token(c.hashes, c.token), c.admin);
  }
}

TEST(Identity, RandomTokensDiffer) {
  // The set drops duplicates, so it reaches 100 only when no value repeats.
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = random_token();
    ASSERT_TRUE(t.has_value());
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vl::server
