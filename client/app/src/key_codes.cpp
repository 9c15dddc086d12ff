#include "vl/app/key_codes.hpp"

#include <linux/input-event-codes.h>

#include <array>

namespace vl::app {
namespace {

constexpr std::array<KeyCode, 26> kLetters{KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G,
                                           KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M, KEY_N,
                                           KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U,
                                           KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
constexpr std::array<KeyCode, 10> kDigits{KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                          KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};

}  // namespace

KeyCode key_code_from_usb_hid(std::uint32_t usage) {
  if (usage >= 0x04 && usage <= 0x1D) return kLetters[usage - 0x04];
  if (usage >= 0x1E && usage <= 0x26) return kDigits[usage - 0x1E + 1];  // 1 to 9
  if (usage >= 0x3A && usage <= 0x43) return static_cast<KeyCode>(KEY_F1 + (usage - 0x3A));
  if (usage >= 0x68 && usage <= 0x6F) return static_cast<KeyCode>(KEY_F13 + (usage - 0x68));
  switch (usage) {
    case 0x27: return KEY_0;
    case 0x28: return KEY_ENTER;
    case 0x29: return KEY_ESC;
    case 0x2A: return KEY_BACKSPACE;
    case 0x2B: return KEY_TAB;
    case 0x2C: return KEY_SPACE;
    case 0x2D: return KEY_MINUS;
    case 0x2E: return KEY_EQUAL;
    case 0x2F: return KEY_LEFTBRACE;
    case 0x30: return KEY_RIGHTBRACE;
    case 0x31: return KEY_BACKSLASH;
    case 0x32: return KEY_BACKSLASH;  // the non-US hash key sits where the backslash is
    case 0x33: return KEY_SEMICOLON;
    case 0x34: return KEY_APOSTROPHE;
    case 0x35: return KEY_GRAVE;
    case 0x36: return KEY_COMMA;
    case 0x37: return KEY_DOT;
    case 0x38: return KEY_SLASH;
    case 0x44: return KEY_F11;
    case 0x45: return KEY_F12;
    case 0x49: return KEY_INSERT;
    case 0x4A: return KEY_HOME;
    case 0x4B: return KEY_PAGEUP;
    case 0x4C: return KEY_DELETE;
    case 0x4D: return KEY_END;
    case 0x4E: return KEY_PAGEDOWN;
    case 0x4F: return KEY_RIGHT;
    case 0x50: return KEY_LEFT;
    case 0x51: return KEY_DOWN;
    case 0x52: return KEY_UP;
    case 0x58: return KEY_KPENTER;  // unnamed, but Enter for the composer
    default: return kKeyUnnamed;
  }
}

std::optional<KeyCode> key_code_from_character(char32_t c) {
  if (c >= U'a' && c <= U'z') return kLetters[c - U'a'];
  if (c >= U'A' && c <= U'Z') return kLetters[c - U'A'];
  if (c >= U'0' && c <= U'9') return kDigits[c - U'0'];
  switch (c) {
    case U' ': return KEY_SPACE;
    case U',': return KEY_COMMA;
    case U'\\': return KEY_BACKSLASH;
    case U'/': return KEY_SLASH;
    case U'[': return KEY_LEFTBRACE;
    case U']': return KEY_RIGHTBRACE;
    case U'`': return KEY_GRAVE;
    case U'-': return KEY_MINUS;
    case U'.': return KEY_DOT;
    case U';': return KEY_SEMICOLON;
    case U'\'': return KEY_APOSTROPHE;
    case U'=':
    case U'+': return KEY_EQUAL;
    default: return std::nullopt;
  }
}

}  // namespace vl::app
