/*
 * Translates USB HID usages and typed characters into Linux evdev key codes. Both lookups handle
 * the contiguous runs by indexing the shared letter and digit tables, then scan a small table of
 * pairs for the rest. They differ on a miss: an unlisted usage gives kKeyUnnamed, an unlisted
 * character gives an empty optional.
 */
#include "vl/app/key_codes.hpp"

#include <linux/input-event-codes.h>

#include <array>

namespace vl::app {
namespace {

// evdev numbers letters by their place on the keyboard, not by the alphabet, so KEY_A plus an
// offset would give the wrong key. The order here must stay A to Z.
constexpr std::array<KeyCode, 26> kLetters{
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
// The index is the digit itself. evdev puts KEY_0 after KEY_9, so this order cannot be computed
// from KEY_0.
constexpr std::array<KeyCode, 10> kDigits{KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                          KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};

// The named keys outside the runs of letters, digits and function keys.
struct UsageCode {
  std::uint32_t usage;
  KeyCode code;
};
constexpr std::array<UsageCode, 31> kUsages{{
    {0x27, KEY_0},
    {0x28, KEY_ENTER},
    {0x29, KEY_ESC},
    {0x2A, KEY_BACKSPACE},
    {0x2B, KEY_TAB},
    {0x2C, KEY_SPACE},
    {0x2D, KEY_MINUS},
    {0x2E, KEY_EQUAL},
    {0x2F, KEY_LEFTBRACE},
    {0x30, KEY_RIGHTBRACE},
    {0x31, KEY_BACKSLASH},
    {0x32, KEY_BACKSLASH},  // the non-US hash key sits where the backslash is
    {0x33, KEY_SEMICOLON},
    {0x34, KEY_APOSTROPHE},
    {0x35, KEY_GRAVE},
    {0x36, KEY_COMMA},
    {0x37, KEY_DOT},
    {0x38, KEY_SLASH},
    {0x44, KEY_F11},
    {0x45, KEY_F12},
    {0x49, KEY_INSERT},
    {0x4A, KEY_HOME},
    {0x4B, KEY_PAGEUP},
    {0x4C, KEY_DELETE},
    {0x4D, KEY_END},
    {0x4E, KEY_PAGEDOWN},
    {0x4F, KEY_RIGHT},
    {0x50, KEY_LEFT},
    {0x51, KEY_DOWN},
    {0x52, KEY_UP},
    {0x58, KEY_KPENTER},  // unnamed, but Enter for the composer
}};

// The named punctuation by the character it types on a US layout; "+" shares the "=" key.
struct CharCode {
  char32_t c;
  KeyCode code;
};
constexpr std::array<CharCode, 13> kChars{{
    {U' ', KEY_SPACE},
    {U',', KEY_COMMA},
    {U'\\', KEY_BACKSLASH},
    {U'/', KEY_SLASH},
    {U'[', KEY_LEFTBRACE},
    {U']', KEY_RIGHTBRACE},
    {U'`', KEY_GRAVE},
    {U'-', KEY_MINUS},
    {U'.', KEY_DOT},
    {U';', KEY_SEMICOLON},
    {U'\'', KEY_APOSTROPHE},
    {U'=', KEY_EQUAL},
    {U'+', KEY_EQUAL},
}};

}  // namespace

KeyCode key_code_from_usb_hid(std::uint32_t usage) {
  if (usage >= 0x04 && usage <= 0x1D) return kLetters[usage - 0x04];
  // 0x1E is the 1 key, hence the + 1: 0x26 gives index 9. Zero follows at 0x27 and is found in
  // kUsages.
  if (usage >= 0x1E && usage <= 0x26) return kDigits[usage - 0x1E + 1];  // 1 to 9
  // The run ends at F10 because evdev does not number F11 right after it; F11 and F12 are in
  // kUsages.
  if (usage >= 0x3A && usage <= 0x43) return static_cast<KeyCode>(KEY_F1 + (usage - 0x3A));
  if (usage >= 0x68 && usage <= 0x6F) return static_cast<KeyCode>(KEY_F13 + (usage - 0x68));
  for (const auto& u : kUsages) {
    if (u.usage == usage) return u.code;
  }
  return kKeyUnnamed;
}

std::optional<KeyCode> key_code_from_character(char32_t c) {
  if (c >= U'a' && c <= U'z') return kLetters[c - U'a'];
  // Case is dropped, since both cases are typed with one key: 'c' and 'C' both give index 2.
  if (c >= U'A' && c <= U'Z') return kLetters[c - U'A'];
  if (c >= U'0' && c <= U'9') return kDigits[c - U'0'];
  for (const auto& k : kChars) {
    if (k.c == c) return k.code;
  }
  return std::nullopt;
}

}  // namespace vl::app
