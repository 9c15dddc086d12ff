/*
 * Checks the order and the key repeats InputOrder hands out. Each case adds hand-made key and text
 * events to a new InputOrder, drains it with one take() and compares the result, written as one
 * line of text, with the expected line. No window or real clock is involved: time exists only as
 * the numbers in the events.
 */
#include "vl/ui/input.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::ui {
namespace {

// What the frames hand out, written as "A+" (press), "A*" (repeat), "A-" (release), "'t'"
// (text), one string per frame.
std::string shown(const SdlInputEvent& e) {
  // Text leaves before the time is appended, so its place in the line is all that a case checks.
  if (e.kind == SdlInputKind::Text) return "'" + e.text + "'";
  const char* names[] = {"?", "Enter", "Ctrl", "A", "V"};
  int i = 0;
  // A scancode outside these four stays at 0 and shows as "?".
  if (e.scancode == SDL_SCANCODE_RETURN) i = 1;
  if (e.scancode == SDL_SCANCODE_LCTRL) i = 2;
  if (e.scancode == SDL_SCANCODE_A) i = 3;
  if (e.scancode == SDL_SCANCODE_V) i = 4;
  // The release is tested first, so a released key shows "-" even with its repeat flag set.
  return std::string(names[i]) +
         (!e.pressed ? "-"
          : e.repeat ? "*"
                     : "+") +
         "@" + std::to_string(e.time_ms);
}

// `t` is in milliseconds; `ctrl` only sets the modifier bits, so a case that needs Ctrl's own
// press adds it as a separate event.
SdlInputEvent key(int scancode, bool pressed, std::uint32_t t, bool repeat = false,
                  bool ctrl = false) {
  SdlInputEvent e;
  e.kind = SdlInputKind::Key;
  e.scancode = scancode;
  e.pressed = pressed;
  e.repeat = repeat;
  e.mods = ctrl ? KMOD_LCTRL : 0;
  e.time_ms = t;
  return e;
}
SdlInputEvent text(std::string s) {
  SdlInputEvent e;
  e.kind = SdlInputKind::Text;
  e.text = std::move(s);
  return e;
}

// Repeats come from the events' own times, after 400 ms and then every 40 ms here.
TEST(InputOrder, RepeatsByTheEventsTimes) {
  constexpr int a = SDL_SCANCODE_A, v = SDL_SCANCODE_V, enter = SDL_SCANCODE_RETURN,
                ctrl = SDL_SCANCODE_LCTRL;
  struct Case {
    const char* what;
    std::vector<SdlInputEvent> events;  // all arrive before the first frame
    std::vector<std::string> frames;
  };
  // With a press at 0 the first repeat is due at 400: a release at 399 or exactly 400 gives none,
  // one at 1000 gives just A*@400. A second press at 300 moves the due time to 700, so V at 650
  // brings no repeat.
  const std::vector<Case> cases = {
      {"released before the delay", {key(a, true, 0), key(a, false, 399)}, {"A+@0 A-@399"}},
      {"the desktop's repeats give the times and are dropped",
       {key(a, true, 0), key(a, true, 400, true), key(a, true, 440, true), key(a, false, 470)},
       {"A+@0 A*@400 A*@440 A-@470"}},
      {"a release at the due time comes first",
       {key(a, true, 0), key(a, false, 400)},
       {"A+@0 A-@400"}},
      {"a long gap gives one repeat, not a burst",
       {key(a, true, 0), key(a, false, 1000)},
       {"A+@0 A*@400 A-@1000"}},
      {"another key's event shows the time",
       {key(a, true, 0), key(v, true, 450), key(v, false, 460), key(a, false, 470)},
       {"A+@0 A*@400 V+@450 V-@460 A-@470"}},
      {"a press whose release was missed holds the key anew",
       {key(a, true, 0), key(a, true, 300), key(v, true, 650)},
       {"A+@0 A+@300 V+@650"}},
      {"modifiers do not repeat",
       {key(ctrl, true, 0, false, true), key(a, true, 600, false, true),
        key(a, false, 610, false, true), key(ctrl, false, 620)},
       {"Ctrl+@0 A+@600 A-@610 Ctrl-@620"}},
      {"text keeps its place among the keys",
       {text("a"), key(enter, true, 5), text("b"), key(enter, false, 9)},
       {"'a' Enter+@5 'b' Enter-@9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InputOrder order({.delay_ms = 400, .interval_ms = 40});
    for (const auto& e : c.events) order.add(e);
    std::string f;
    for (const auto& e : order.take()) {
      if (!f.empty()) f += ' ';
      f += shown(e);
    }
    // The single take() is compared as a one-frame list, so events left for a later frame would
    // fail here.
    EXPECT_EQ(std::vector<std::string>{f}, c.frames);
    // Holds even where a key is still down at the end, as after V+@650.
    EXPECT_FALSE(order.holding());
  }
}

}  // namespace
}  // namespace vl::ui
