#include <SDL.h>
#include <gtest/gtest.h>

#include "vl/app/input.hpp"
#include "vl/ui/model_input.hpp"

namespace vl::ui {
namespace {

// The name the model gives a key event the window reports.
std::optional<std::string_view> name_of(int scancode, int keycode) {
  SdlFrameInput in;
  SdlInputEvent e;
  e.kind = SdlInputKind::Key;
  e.scancode = scancode;
  e.keycode = keycode;
  e.pressed = true;
  in.events.push_back(e);
  const app::FrameInput m = model_input(in, {}, false);
  return app::key_event_name(m.events.at(0).key);
}

TEST(Keys, PhysicalKeysGetTheirCodeNames) {
  struct Case {
    int scancode, keycode;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {SDL_SCANCODE_A, SDLK_a, "KeyA"},
      {SDL_SCANCODE_Q, SDLK_a, "KeyQ"},  // a French layout: the position wins over the letter
      {SDL_SCANCODE_BACKSLASH, SDLK_BACKSLASH, "Backslash"},
      {SDL_SCANCODE_EQUALS, SDLK_EQUALS, "Equal"},
      {SDL_SCANCODE_KP_PLUS, SDLK_KP_PLUS, std::nullopt},  // keypad keys have no name
      {SDL_SCANCODE_F20, SDLK_F20, "F20"},
      {SDL_SCANCODE_F21, SDLK_F21, std::nullopt},
      {SDL_SCANCODE_UP, SDLK_UP, "ArrowUp"},
      {SDL_SCANCODE_RETURN, SDLK_RETURN, "Enter"},
      // A physical key without a name gives no name; its logical key is not tried.
      {SDL_SCANCODE_AC_BACK, SDLK_a, std::nullopt},
      // No physical key reported: the logical key names it.
      {SDL_SCANCODE_UNKNOWN, SDLK_b, "KeyB"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(c.scancode, c.keycode), c.name) << c.scancode;
}

TEST(Keys, EventKindsAndFrameStateReachTheModel) {
  SdlFrameInput in;
  in.focused = false;
  in.shift = true;
  for (SdlInputKind k :
       {SdlInputKind::Text, SdlInputKind::PointerMove, SdlInputKind::Focus, SdlInputKind::Wheel}) {
    SdlInputEvent e;
    e.kind = k;
    in.events.push_back(e);
  }
  const app::FrameInput m = model_input(in, {}, true);
  ASSERT_EQ(m.events.size(), 4u);
  EXPECT_EQ(m.events[0].kind, app::InputKind::Text);
  EXPECT_EQ(m.events[1].kind, app::InputKind::PointerMove);
  EXPECT_EQ(m.events[2].kind, app::InputKind::Other);  // focus changes are not activity
  EXPECT_EQ(m.events[3].kind, app::InputKind::Wheel);
  EXPECT_FALSE(m.has_focus);
  EXPECT_TRUE(m.shift_held);
  EXPECT_TRUE(m.shutdown_requested);
}

}  // namespace
}  // namespace vl::ui
