#pragma once
// SDL's key identities as the model names keys: SDL scancodes are USB HID usages, and the
// keycode of a key that types a character is that character.

#include <optional>

#include "vl/app/input.hpp"

namespace vl::ui {

// The evdev code of an SDL scancode (unnamed keys give the unnamed code; none for an unknown
// scancode), and of the US-layout key that types an SDL keycode's character.
std::optional<app::KeyCode> evdev_from_scancode(int scancode);
std::optional<app::KeyCode> evdev_from_keycode(int keycode);

}  // namespace vl::ui
