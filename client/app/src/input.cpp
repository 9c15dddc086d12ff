/*
 * Names a key event by its physical key first, but tests for Enter and Escape by the logical key
 * first; each falls back to the other code when the preferred one is absent.
 */
#include "vl/app/input.hpp"

#include "vl/engine/key_names.hpp"

namespace vl::app {

std::optional<std::string_view> key_code_name(KeyCode code) {
  return engine::key_name_for_evdev(code);
}

std::optional<std::string_view> key_event_name(const KeyEvent& key) {
  if (key.physical) return key_code_name(*key.physical);
  if (key.logical) return key_code_name(*key.logical);
  return std::nullopt;
}

bool is_enter(const KeyEvent& key) {
  // With neither code set this is an empty optional, which equals no key, so the answer is false.
  const auto code = key.logical ? key.logical : key.physical;
  return code == kKeyEnter || code == kKeyKpEnter;
}

bool is_escape(const KeyEvent& key) {
  return (key.logical ? key.logical : key.physical) == kKeyEscape;
}

}  // namespace vl::app
