#pragma once
// The platform's key identities turned into the evdev codes the key-name table knows: physical
// keys by their USB HID usage (what SDL calls a scancode), logical keys by the character they
// type. Pure numbers, no toolkit: the window hands the results to the model as `KeyEvent`s.

#include <cstdint>
#include <optional>

#include "vl/app/input.hpp"

namespace vl::app {

// A reported key that the table does not name: it matches nothing and captures nothing.
inline constexpr KeyCode kKeyUnnamed = 0;  // KEY_RESERVED

// The evdev code of a physical key given by its USB HID usage (keyboard page); kKeyUnnamed for
// keys without a name (modifiers, keypad keys but Enter, F21 and above, ...).
KeyCode key_code_from_usb_hid(std::uint32_t usage);

// The evdev code of the US-layout key that types `c`, for the logical keys that have a name:
// letters, digits, the named punctuation, and "+" as "Equal". None for the rest (":", "|", "?",
// "!", "{", "}" and every other character).
std::optional<KeyCode> key_code_from_character(char32_t c);

}  // namespace vl::app
