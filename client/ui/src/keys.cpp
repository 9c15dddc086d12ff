/*
 * Translates SDL's physical scancodes and logical keycodes into the application's key codes.
 */
#include "vl/ui/keys.hpp"

#include <SDL.h>

#include "vl/app/key_codes.hpp"

namespace vl::ui {

std::optional<app::KeyCode> evdev_from_scancode(int scancode) {
  if (scancode == SDL_SCANCODE_UNKNOWN) return std::nullopt;
  return app::key_code_from_usb_hid(static_cast<std::uint32_t>(scancode));
}

std::optional<app::KeyCode> evdev_from_keycode(int keycode) {
  // SDL sets this mask bit on keys without a character, such as the arrows, so what remains can be
  // cast to a character.
  if (keycode <= 0 || (keycode & SDLK_SCANCODE_MASK) != 0) return std::nullopt;
  return app::key_code_from_character(static_cast<char32_t>(keycode));
}

}  // namespace vl::ui
