#pragma once
// This frame's input as SDL reports it, in the order it happened (the model's own frame input is
// `app::FrameInput`). The window hands every event to ImGui's input queue (`ToolkitInput`), and
// the interface model reads, frame by frame, the events ImGui took in that frame (physical keys,
// text, pointer, wheel, focus), so both act on the same keys in the same frame.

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

// How a held key repeats: first after `delay_ms`, then every `interval_ms`. The default is what a
// desktop whose setting cannot be read gets.
struct KeyRepeat {
  std::uint32_t delay_ms = 500;
  std::uint32_t interval_ms = 40;  // 25 a second
  friend bool operator==(const KeyRepeat&, const KeyRepeat&) = default;
};

// Makes the key repeats from the events' own times: a held key repeats once `delay_ms` has
// passed since its press and then every `interval_ms`, as far as later key events (the desktop's
// own repeats among them, which are dropped) show the key still down; a late frame adds no held
// time, so it never turns one press into several.
class InputOrder {
 public:
  explicit InputOrder(KeyRepeat repeat = {}) : repeat_(repeat) {}
  void set_repeat(KeyRepeat repeat) { repeat_ = repeat; }
  const KeyRepeat& repeat() const { return repeat_; }
  // One event as SDL reported it, in order. Key repeats that SDL reports are only evidence of
  // time passing with the key down.
  void add(SdlInputEvent e);
  // The events so far with the repeats among them, in order.
  std::vector<SdlInputEvent> take();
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

}  // namespace vl::ui
