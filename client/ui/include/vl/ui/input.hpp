#pragma once
// This frame's input as SDL reports it, in the order it happened (the model's own frame input is
// `app::FrameInput`). Dear ImGui 1.86 only sees key state at the start of a frame, so the window
// collects the events itself and hands them out frame by frame (`InputOrder`): the interface
// model reads this list (physical keys, text, pointer, wheel, focus), ImGui gets the same keys and
// text, except that a key release whose press came in the same frame is held back to the next
// frame (`KeyLatch`), or ImGui would never see the key down.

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
  int scancode = 0;           // SDL scancode: the physical key (USB HID usage)
  int keycode = 0;            // SDL keycode: the logical key under the layout
  std::uint16_t mods = 0;     // SDL modifier state with the event
  bool pressed = false;       // key or button down; focus gained
  bool repeat = false;        // an auto-repeated key press
  int button = 0;             // 1 left, 2 middle, 3 right
  float x = 0.0f, y = 0.0f;   // pointer position, or wheel steps
  std::uint32_t time_ms = 0;  // when it happened (one clock for all key events; wraps)
};

struct SdlFrameInput {
  std::vector<SdlInputEvent> events;
  bool focused = false;  // the window has keyboard focus now
  bool shift = false;    // Shift held now
};

struct KeyChange {
  int scancode = 0;
  bool pressed = false;
  bool repeat = false;     // a press of a key that is already down
  std::uint16_t mods = 0;  // SDL modifier state with the event
  friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

// How a held key repeats: first after `delay_ms`, then every `interval_ms`. The default is what a
// desktop whose setting cannot be read gets.
struct KeyRepeat {
  std::uint32_t delay_ms = 500;
  std::uint32_t interval_ms = 40;  // 25 a second
  friend bool operator==(const KeyRepeat&, const KeyRepeat&) = default;
};

// Puts the window's events into frames. Key repeats are made here, from the events' own times:
// a held key repeats once `delay_ms` has passed since its press and then every `interval_ms`, as
// far as later key events (the desktop's own repeats among them, which are dropped) show the key
// still down; a frame that comes late adds no held time, so it never turns one press into
// several. And a frame ends after a key that acts on a text field by itself (Enter, Tab, Escape,
// Backspace, Delete, arrows, Home, End, the pages, Insert, a Ctrl shortcut): ImGui applies a
// frame's characters before its keys, so what came after such a key waits for the next frame,
// where it applies to the text the key (or the program, answering it) left.
class InputOrder {
 public:
  explicit InputOrder(KeyRepeat repeat = {}) : repeat_(repeat) {}
  void set_repeat(KeyRepeat repeat) { repeat_ = repeat; }
  const KeyRepeat& repeat() const { return repeat_; }
  // One event as SDL reported it, in order. Key repeats that SDL reports are only evidence of
  // time passing with the key down.
  void add(SdlInputEvent e);
  // The events of the frame that starts now, in order; the rest waits.
  std::vector<SdlInputEvent> take_frame();
  // Whether events wait, so the next frame should not wait for new input.
  bool holding() const { return !queue_.empty(); }
  // The window lost the keyboard: no key is held any more (SDL reports their releases).
  void forget_held() { held_.clear(); }

 private:
  struct Held {
    int scancode = 0;
    int keycode = 0;
    std::uint16_t mods = 0;
    std::uint32_t next_due = 0;
  };
  // Queues the repeats of held keys due up to `now` (before it, for the key `released`).
  void repeats_until(std::uint32_t now, int released);

  KeyRepeat repeat_;
  std::vector<Held> held_;
  std::vector<SdlInputEvent> queue_;
};

// Whether the toolkit's text field acts on this key event by itself (not by the text it types).
bool acts_on_text_field(const SdlInputEvent& e);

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
