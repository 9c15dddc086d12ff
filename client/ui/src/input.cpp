#include "vl/ui/input.hpp"

#include <SDL_keycode.h>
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

bool acts_on_text_field(const SdlInputEvent& e) {
  if (e.kind != SdlInputKind::Key || !e.pressed) return false;
  switch (e.scancode) {
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER:
    case SDL_SCANCODE_TAB:
    case SDL_SCANCODE_ESCAPE:
    case SDL_SCANCODE_BACKSPACE:
    case SDL_SCANCODE_DELETE:
    case SDL_SCANCODE_INSERT:
    case SDL_SCANCODE_LEFT:
    case SDL_SCANCODE_RIGHT:
    case SDL_SCANCODE_UP:
    case SDL_SCANCODE_DOWN:
    case SDL_SCANCODE_HOME:
    case SDL_SCANCODE_END:
    case SDL_SCANCODE_PAGEUP:
    case SDL_SCANCODE_PAGEDOWN:
      return true;
    case SDL_SCANCODE_A:
    case SDL_SCANCODE_C:
    case SDL_SCANCODE_V:
    case SDL_SCANCODE_X:
    case SDL_SCANCODE_Y:
    case SDL_SCANCODE_Z:
      return (e.mods & KMOD_CTRL) != 0;
    default:
      return false;
  }
}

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

std::vector<SdlInputEvent> InputOrder::take_frame() {
  auto cut = std::find_if(queue_.begin(), queue_.end(), acts_on_text_field);
  if (cut != queue_.end()) ++cut;
  std::vector<SdlInputEvent> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(cut));
  queue_.erase(queue_.begin(), cut);
  return out;
}

std::vector<KeyChange> KeyLatch::begin_frame() {
  changed_this_frame_.clear();
  std::vector<KeyChange> out;
  out.swap(held_);
  return out;
}

bool KeyLatch::admit(KeyChange k) {
  const bool key_held = std::any_of(held_.begin(), held_.end(),
                                    [&](const KeyChange& h) { return h.scancode == k.scancode; });
  const bool changed_now = std::find(changed_this_frame_.begin(), changed_this_frame_.end(),
                                     k.scancode) != changed_this_frame_.end();
  // ImGui sees one change per key and frame; the rest waits, in order.
  if (key_held || changed_now) {
    held_.push_back(k);
    return false;
  }
  changed_this_frame_.push_back(k.scancode);
  return true;
}

}  // namespace vl::ui
