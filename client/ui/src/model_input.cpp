/*
 * Converts one frame of SDL input into the application's FrameInput, keeping the events in order
 * and one for one. Only key events carry details across; of the others just the kind is passed on.
 */
#include "vl/ui/model_input.hpp"

#include "vl/ui/keys.hpp"

namespace vl::ui {

app::FrameInput model_input(const SdlFrameInput& in, app::Instant now, bool shutdown_requested) {
  app::FrameInput out;
  out.now = now;
  out.has_focus = in.focused;
  out.shift_held = in.shift;
  out.shutdown_requested = shutdown_requested;
  out.events.reserve(in.events.size());
  for (const auto& e : in.events) {
    app::InputEvent ev;
    switch (e.kind) {
      case SdlInputKind::Text:
        ev.kind = app::InputKind::Text;
        break;
      case SdlInputKind::Key:
        ev.kind = app::InputKind::Key;
        // A physical key without a name still counts as reported: the logical key is then not
        // tried instead.
        ev.key.physical = evdev_from_scancode(e.scancode);
        // Both codes are filled in whenever they can be found; choosing between them is left to
        // the receiver.
        ev.key.logical = evdev_from_keycode(e.keycode);
        ev.key.pressed = e.pressed;
        ev.key.repeat = e.repeat;
        break;
      case SdlInputKind::PointerMove:
        ev.kind = app::InputKind::PointerMove;
        break;
      case SdlInputKind::PointerButton:
        ev.kind = app::InputKind::PointerButton;
        break;
      case SdlInputKind::Wheel:
        ev.kind = app::InputKind::Wheel;
        break;
      case SdlInputKind::Focus:
        // The focus state itself travels in has_focus, so the event only shows that something
        // happened.
        ev.kind = app::InputKind::Other;
        break;
    }
    out.events.push_back(std::move(ev));
  }
  return out;
}

}  // namespace vl::ui
