#pragma once
// This frame's input as SDL reports it, in the order it happened (the model's own frame input is
// `app::FrameInput`). Dear ImGui 1.86 only sees key state at the start of a frame, so the window
// collects the events itself: the interface model reads this list
// (physical keys, text, pointer, wheel, focus), ImGui gets the same events through its backend,
// except that a key release whose press came in the same frame is held back to the next frame
// (`KeyLatch`), or ImGui would never see the key down.

#include <cstdint>
#include <string>
#include <vector>

namespace vl::ui {

enum class SdlInputKind : std::uint8_t {
  Text,           // text typed (UTF-8 in `text`)
  Key,            // key press, repeat or release
  PointerMove,    // pointer moved to (x, y)
  PointerButton,  // button `button` pressed or released at (x, y)
  Wheel,          // wheel turned by (x, y)
  Focus,          // the window gained (`pressed`) or lost keyboard focus
};

struct SdlInputEvent {
  SdlInputKind kind = SdlInputKind::Key;
  std::string text;
  int scancode = 0;          // SDL scancode: the physical key (USB HID usage)
  int keycode = 0;           // SDL keycode: the logical key under the layout
  std::uint16_t mods = 0;    // SDL modifier state with the event
  bool pressed = false;      // key or button down; focus gained
  bool repeat = false;       // an auto-repeated key press
  int button = 0;            // 1 left, 2 middle, 3 right
  float x = 0.0f, y = 0.0f;  // pointer position, or wheel steps
};

struct SdlFrameInput {
  std::vector<SdlInputEvent> events;
  bool focused = false;  // the window has keyboard focus now
  bool shift = false;    // Shift held now
};

struct KeyChange {
  int scancode = 0;
  bool pressed = false;
  friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

// Decides which key events ImGui sees in this frame: one change per key, so a release whose
// press came in the same frame is held, and so is every later event of that key, in order;
// they are handed out at the start of the next frame.
class KeyLatch {
 public:
  // Starts a frame; returns the key events held from the last one. Feed each through `admit`
  // first (a held press and release again take a frame each).
  std::vector<KeyChange> begin_frame();
  // True when ImGui should see this key event now; false when it is held for the next frame.
  bool admit(KeyChange k);
  // Whether events are waiting, so the next frame should not wait for new input.
  bool holding() const { return !held_.empty(); }

 private:
  std::vector<int> changed_this_frame_;
  std::vector<KeyChange> held_;
};

}  // namespace vl::ui
