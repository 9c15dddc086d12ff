/*
 * Checks the table that links key names to evdev codes, in both directions, and the parser that
 * turns a name into a key or an error.
 */
#include "vl/engine/key_names.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <set>

namespace vl::engine {
namespace {

// insert reports false for a value already present, so a duplicate name or code fails here. The
// fixed size makes an added or lost entry show up.
TEST(KeyNames, TableIsOneToOne) {
  std::set<std::string_view> names;
  std::set<std::uint16_t> codes;
  for (const KeyName& k : key_names()) {
    EXPECT_TRUE(names.insert(k.code).second) << k.code;
    EXPECT_TRUE(codes.insert(k.evdev).second) << k.code;
    EXPECT_EQ(evdev_code(k.code), k.evdev);
    EXPECT_EQ(key_name_for_evdev(k.evdev), k.code);
  }
  EXPECT_EQ(key_names().size(), 82u);
}

// Compares with the kernel header's constants, so a wrong code is found even if the table agrees
// with itself.
TEST(KeyNames, PhysicalPositions) {
  struct Case {
    std::string_view name;
    std::uint16_t evdev;
  };
  const Case cases[] = {{"Backslash", KEY_BACKSLASH},
                        {"KeyA", KEY_A},
                        {"Digit0", KEY_0},
                        {"F1", KEY_F1},
                        {"F20", KEY_F20},
                        {"Backquote", KEY_GRAVE},
                        {"BracketLeft", KEY_LEFTBRACE},
                        {"Quote", KEY_APOSTROPHE},
                        {"Period", KEY_DOT},
                        {"Equal", KEY_EQUAL},
                        {"ArrowUp", KEY_UP}};
  for (const Case& c : cases) EXPECT_EQ(evdev_code(c.name), c.evdev) << c.name;
  // The X server numbers keys evdev + 8: Backslash is keycode 51.
  EXPECT_EQ(x_keycode(*evdev_code("Backslash")), 51);
}

TEST(KeyNames, UnknownNamesAreRefused) {
  // Names must match whole and in exact case: "KeyAA" fails despite its valid beginning, and F21
  // despite F20 being known.
  for (std::string_view name : {"", "backslash", "NoSuchKey", "F21", "Key A", "KeyAA", "\\"}) {
    EXPECT_FALSE(evdev_code(name)) << name;
    auto parsed = parse_key_name(name);
    ASSERT_FALSE(parsed) << name;
    EXPECT_FALSE(parsed.error().empty());
  }
  EXPECT_FALSE(key_name_for_evdev(KEY_LEFTSHIFT));
}

}  // namespace
}  // namespace vl::engine
