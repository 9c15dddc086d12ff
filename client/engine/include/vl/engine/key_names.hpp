#pragma once
// Names of physical keys, as W3C UI Events `code` values ("Backslash", "KeyA", "F1"), and the
// Linux evdev code of each. The settings store these names, the interface captures them and the
// global hotkey registers them; one table serves all three so they can never disagree. A name
// stands for a key position, not a character: the X keycode is the evdev code + 8 whatever the
// keyboard layout.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vl::engine {

struct KeyName {
  std::string_view code;  // the W3C `code` name
  std::uint16_t evdev;    // the Linux input event code (KEY_*)
};

// Every name the program knows, in a fixed order: arrows, editing keys, punctuation, digits,
// letters, F1 to F20 (82 names).
std::span<const KeyName> key_names();

// The evdev code of a name (exact, case-sensitive match); nullopt for any other text.
std::optional<std::uint16_t> evdev_code(std::string_view name);
// The name of an evdev code; nullopt when the table has none.
std::optional<std::string_view> key_name_for_evdev(std::uint16_t evdev);

// The evdev code of a name, or the reason it is not one ("not a known key name").
std::expected<std::uint16_t, std::string> parse_key_name(std::string_view name);

// The X keycode of an evdev code (the X server's evdev offset).
constexpr std::uint8_t x_keycode(std::uint16_t evdev) {
  return static_cast<std::uint8_t>(evdev + 8);
}

}  // namespace vl::engine
