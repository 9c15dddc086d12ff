#include "vl/ui/input.hpp"

#include <SDL_scancode.h>

#include <algorithm>
#include <cstdint>

namespace vl::ui {

namespace {

// Times wrap after 49 days; every comparison is of a difference.
bool not_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(b - a) >= 0;
}

// Keys that desktops do not repeat.
bool is_modifier(int scancode) {
  return (scancode >= SDL_SCANCODE_LCTRL && scancode <= SDL_SCANCODE_RGUI) ||
         scancode == SDL_SCANCODE_CAPSLOCK || scancode == SDL_SCANCODE_NUMLOCKCLEAR ||
         scancode == SDL_SCANCODE_SCROLLLOCK || scancode == SDL_SCANCODE_MODE;
}

}  // namespace

void InputOrder::repeats_until(std::uint32_t now, int released) {
  for (Held& h : held_) {
    const bool due =
        h.scancode == released ? not_after(h.next_due, now - 1) : not_after(h.next_due, now);
    if (!due) continue;
    SdlInputEvent r;
    r.kind = SdlInputKind::Key;
    r.scancode = h.scancode;
    r.keycode = h.keycode;
    r.mods = h.mods;
    r.pressed = true;
    r.repeat = true;
    r.time_ms = h.next_due;
    queue_.push_back(std::move(r));
    // One repeat per look: held time that only shows up late (a gap in the events) is not
    // made up for with a burst.
    const std::uint32_t interval = std::max<std::uint32_t>(repeat_.interval_ms, 1);
    h.next_due += (now - h.next_due) / interval * interval + interval;
  }
}

void InputOrder::add(SdlInputEvent e) {
  if (e.kind != SdlInputKind::Key) {
    queue_.push_back(std::move(e));
    return;
  }
  const auto held = std::find_if(held_.begin(), held_.end(),
                                 [&](const Held& h) { return h.scancode == e.scancode; });
  repeats_until(e.time_ms, e.pressed ? -1 : e.scancode);
  for (Held& h : held_) h.mods = e.mods;  // the modifiers as they are now
  if (e.pressed && e.repeat) return;      // only a sign of the time
  if (held != held_.end()) held_.erase(held);
  if (e.pressed && !is_modifier(e.scancode)) {
    held_.push_back({e.scancode, e.keycode, e.mods, e.time_ms + repeat_.delay_ms});
  }
  queue_.push_back(std::move(e));
}

std::vector<SdlInputEvent> InputOrder::take() {
  std::vector<SdlInputEvent> out;
  out.swap(queue_);
  return out;
}

}  // namespace vl::ui
