#pragma once
// One frame's input as the platform layer hands it to the model, in the order it happened.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vl::app {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Keys are named by their evdev code (linux/input-event-codes.h), the identity the key-name
// table and the global hotkey share.
using KeyCode = std::uint16_t;
inline constexpr KeyCode kKeyEscape = 1;    // KEY_ESC
inline constexpr KeyCode kKeyEnter = 28;    // KEY_ENTER
inline constexpr KeyCode kKeyKpEnter = 96;  // KEY_KPENTER

struct KeyEvent {
  std::optional<KeyCode> physical;  // the key's position, when the platform reports it
  std::optional<KeyCode> logical;   // the code of the key that carries the logical key, if any
  bool pressed = false;             // press (also an auto-repeat) or release
  bool repeat = false;
};

enum class InputKind : std::uint8_t {
  Text,  // text input
  Key,   // key press or release
  PointerMove,
  PointerButton,
  Wheel,
  Other,  // raw motion, gestures, touch, clipboard, composition, focus: not activity
};

struct InputEvent {
  InputKind kind = InputKind::Other;
  KeyEvent key{};  // for Key
};

struct FrameInput {
  Instant now{};
  std::vector<InputEvent> events{};
  bool has_focus = true;            // the window has keyboard focus
  bool text_input_focused = false;  // a text input has the keyboard focus (the toolkit's flag)
  bool shift_held = false;          // in the frame's modifier state
  bool shutdown_requested = false;  // the process-wide flag, read once per frame
};

// The W3C `code` name of a key, from the one table the engine's hotkey uses; none for a key
// without a name (it can neither be captured nor match the push-to-talk key).
std::optional<std::string_view> key_code_name(KeyCode code);
// The name of a key event: its physical key when reported (with no fallback when that has no
// name), otherwise its logical key.
std::optional<std::string_view> key_event_name(const KeyEvent& key);

// Whether a key event is the Enter key (the main or the keypad one), or Escape; by the logical
// key when there is one.
bool is_enter(const KeyEvent& key);
bool is_escape(const KeyEvent& key);

}  // namespace vl::app
