/*
 * Checks the two routes to a key code, from a USB HID usage for physical keys and from a character
 * for logical ones, against the engine's table of key names.
 */
#include "vl/app/key_codes.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <set>

#include "vl/engine/key_names.hpp"

namespace vl::app {
namespace {

TEST(KeyCodes, EveryNamedKeyHasItsPhysicalKey) {
  std::set<std::string_view> reached;
  // Tries all 256 one-byte usages and skips those without a name. Comparing whole sets catches
  // both a table key that no usage reaches and a name that the table lacks.
  for (std::uint32_t usage = 0; usage < 0x100; ++usage) {
    if (const auto name = key_code_name(key_code_from_usb_hid(usage))) reached.insert(*name);
  }
  std::set<std::string_view> all;
  for (const auto& k : engine::key_names()) all.insert(k.code);
  EXPECT_EQ(reached, all);
}

TEST(KeyCodes, PhysicalKeysByUsage) {
  struct Case {
    std::uint32_t usage;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {0x04, "KeyA"},       {0x1D, "KeyZ"},      {0x1E, "Digit1"},     {0x27, "Digit0"},
      {0x2E, "Equal"},      {0x31, "Backslash"}, {0x3A, "F1"},         {0x45, "F12"},
      {0x68, "F13"},        {0x6F, "F20"},       {0x70, std::nullopt},  // F21
      {0x57, std::nullopt},                                             // keypad plus
      {0xE1, std::nullopt},                                             // left shift
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_code_name(key_code_from_usb_hid(c.usage)), c.name) << c.usage;
  }
  // Keypad Enter counts as Enter by its physical code alone, with no logical key.
  EXPECT_TRUE(is_enter({.physical = key_code_from_usb_hid(0x58), .logical = {}, .pressed = true}));
}

TEST(KeyCodes, LogicalKeysByCharacter) {
  // Plus shares the key of the equals sign, and letter case is ignored. The other symbols below
  // give no key.
  EXPECT_EQ(key_code_from_character(U'+'), KEY_EQUAL);
  EXPECT_EQ(key_code_from_character(U'='), KEY_EQUAL);
  EXPECT_EQ(key_code_from_character(U'q'), KEY_Q);
  EXPECT_EQ(key_code_from_character(U'Q'), KEY_Q);
  EXPECT_EQ(key_code_from_character(U'7'), KEY_7);
  for (char32_t c : {U':', U'|', U'?', U'!', U'{', U'}', U'ä'}) {
    EXPECT_FALSE(key_code_from_character(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace vl::app
