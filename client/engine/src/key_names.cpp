/*
 * Translates both ways between key names and Linux evdev key codes, all from one constant table.
 * The lookups scan it in order and a miss comes back as nullopt, which parse_key_name turns into
 * an error text. Names are matched exactly, so "KeyA" is found and "keya" is not.
 */
#include "vl/engine/key_names.hpp"

#include <linux/input-event-codes.h>

#include <array>

namespace vl::engine {

namespace {

// The size must match the rows: with too few, the rest would be zero-filled entries that the scans
// could return, while too many fail to compile. Names and codes each occur once, so a name leads
// to one code and back. The codes stand for key positions, so "KeyY" stays the same key whatever
// letter the layout puts there.
constexpr std::array<KeyName, 82> kKeys{{
    {"ArrowDown", KEY_DOWN},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowRight", KEY_RIGHT},
    {"ArrowUp", KEY_UP},
    {"Escape", KEY_ESC},
    {"Tab", KEY_TAB},
    {"Backspace", KEY_BACKSPACE},
    {"Enter", KEY_ENTER},
    {"Space", KEY_SPACE},
    {"Insert", KEY_INSERT},
    {"Delete", KEY_DELETE},
    {"Home", KEY_HOME},
    {"End", KEY_END},
    {"PageUp", KEY_PAGEUP},
    {"PageDown", KEY_PAGEDOWN},
    {"Comma", KEY_COMMA},
    {"Backslash", KEY_BACKSLASH},
    {"Slash", KEY_SLASH},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"Backquote", KEY_GRAVE},
    {"Minus", KEY_MINUS},
    {"Period", KEY_DOT},
    {"Semicolon", KEY_SEMICOLON},
    {"Quote", KEY_APOSTROPHE},
    {"Equal", KEY_EQUAL},
    {"Digit0", KEY_0},
    {"Digit1", KEY_1},
    {"Digit2", KEY_2},
    {"Digit3", KEY_3},
    {"Digit4", KEY_4},
    {"Digit5", KEY_5},
    {"Digit6", KEY_6},
    {"Digit7", KEY_7},
    {"Digit8", KEY_8},
    {"Digit9", KEY_9},
    {"KeyA", KEY_A},
    {"KeyB", KEY_B},
    {"KeyC", KEY_C},
    {"KeyD", KEY_D},
    {"KeyE", KEY_E},
    {"KeyF", KEY_F},
    {"KeyG", KEY_G},
    {"KeyH", KEY_H},
    {"KeyI", KEY_I},
    {"KeyJ", KEY_J},
    {"KeyK", KEY_K},
    {"KeyL", KEY_L},
    {"KeyM", KEY_M},
    {"KeyN", KEY_N},
    {"KeyO", KEY_O},
    {"KeyP", KEY_P},
    {"KeyQ", KEY_Q},
    {"KeyR", KEY_R},
    {"KeyS", KEY_S},
    {"KeyT", KEY_T},
    {"KeyU", KEY_U},
    {"KeyV", KEY_V},
    {"KeyW", KEY_W},
    {"KeyX", KEY_X},
    {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"F1", KEY_F1},
    {"F2", KEY_F2},
    {"F3", KEY_F3},
    {"F4", KEY_F4},
    {"F5", KEY_F5},
    {"F6", KEY_F6},
    {"F7", KEY_F7},
    {"F8", KEY_F8},
    {"F9", KEY_F9},
    {"F10", KEY_F10},
    {"F11", KEY_F11},
    {"F12", KEY_F12},
    {"F13", KEY_F13},
    {"F14", KEY_F14},
    {"F15", KEY_F15},
    {"F16", KEY_F16},
    {"F17", KEY_F17},
    {"F18", KEY_F18},
    {"F19", KEY_F19},
    {"F20", KEY_F20},
}};

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const KeyName> key_names() {
  return kKeys;
}

std::optional<std::uint16_t> evdev_code(std::string_view name) {
  for (const KeyName& k : kKeys) {
    if (k.code == name) return k.evdev;
  }
  return std::nullopt;
}

// The returned view points into static data and outlives the call: KEY_A gives "KeyA", a code
// without a row gives nullopt.
std::optional<std::string_view> key_name_for_evdev(std::uint16_t evdev) {
  for (const KeyName& k : kKeys) {
    if (k.evdev == evdev) return k.code;
  }
  return std::nullopt;
}

std::expected<std::uint16_t, std::string> parse_key_name(std::string_view name) {
  if (auto code = evdev_code(name)) return *code;
  return std::unexpected(std::string("not a known key name"));
}

}  // namespace vl::engine
