// The composer and the keys as the window drives them, frame by frame without SDL: the window's
// input layer gets what SDL would have reported and hands it to ImGui's queue as in the window.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/headless.hpp"
#include "vl/ui/client_window.hpp"
#include "vl/ui/fonts.hpp"
#include "vl/ui/toolkit_input.hpp"

namespace vl::ui {
namespace {

namespace ev = engine::ev;
using app::test::AppFixture;

struct Mods {
  bool shift = false, ctrl = false, alt = false;
  bool keypad = false;  // the keypad's Enter
  std::uint16_t sdl() const {
    return static_cast<std::uint16_t>((shift ? KMOD_LSHIFT : 0) | (ctrl ? KMOD_LCTRL : 0) |
                                      (alt ? KMOD_LALT : 0));
  }
};

SdlInputEvent key_event(int scancode, int keycode, bool pressed, Mods mods = {}) {
  SdlInputEvent e;
  e.kind = SdlInputKind::Key;
  e.scancode = scancode;
  e.keycode = keycode;
  e.pressed = pressed;
  e.mods = mods.sdl();
  return e;
}

SdlInputEvent text_event(std::string_view text) {
  SdlInputEvent e;
  e.kind = SdlInputKind::Text;
  e.text = std::string(text);
  return e;
}

SdlInputEvent pointer_event(SdlInputKind kind, ImVec2 at, bool pressed = false) {
  SdlInputEvent e;
  e.kind = kind;
  e.pressed = pressed;
  e.button = 1;
  e.x = at.x;
  e.y = at.y;
  return e;
}

// A connected window showing the text channel "chat" (id 4): message 1 by another user, message
// 2 ("Antwort von Anna") the user's own, message 3 by another user. The push-to-talk key is X.
// Events go through the window's own ordering and key repeat to the model and ImGui, on a clock
// of the test's: each frame takes `frame_ms` unless it says otherwise, and an event happens at the
// start of the frame it is given to unless it carries a time.
class Window {
 public:
  Window() {
    f_.connect(1, {app::test::voice(1, "Lobby"), app::test::text(4, "chat")});
    for (std::uint64_t id = 1; id <= 3; ++id) {
      auto m = app::test::message(id, std::nullopt, id == 2 ? 1 : 9, 4);
      m.body = id == 2 ? "Antwort von Anna" : "body " + std::to_string(id);
      f_.feed(ev::MessagePosted{m});
    }
    f_.app.selected_channel = 4;
    f_.app.settings.ptt_key = "KeyX";
    window_.emplace(std::move(f_.app), nullptr);
    in_.set_repeat({.delay_ms = 400, .interval_ms = 40});
    frames(3);
  }

  app::ClientApp& model() { return window_->model(); }
  std::vector<engine::EngineCommand> commands() { return f_.commands(); }

  // One frame that takes `ms` and brings `events`; then the frames that events held back need.
  void frame(std::vector<SdlInputEvent> events = {}, std::uint32_t ms = 50) {
    for (auto& e : events) {
      if (e.time_ms == 0) e.time_ms = now_ms_;
      in_.add(std::move(e));
    }
    one_frame(ms);
    while (in_.holding()) one_frame(1);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  std::uint32_t now_ms() const { return now_ms_; }
  // Text typed in one frame.
  void type(std::string_view text) { frame({text_event(text)}); }
  // A key pressed in one frame and released in the next, with `mods` held; `typed` is the text
  // the press types.
  void key(int scancode, int keycode, Mods mods = {}, std::string typed = {}) {
    std::vector<SdlInputEvent> press{key_event(scancode, keycode, true, mods)};
    if (!typed.empty()) press.push_back(text_event(typed));
    frame(press);
    frame({key_event(scancode, keycode, false)});  // the modifiers let go with it
  }
  void enter(Mods mods = {}) {
    if (mods.keypad) {
      key(SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, mods);
    } else {
      key(SDL_SCANCODE_RETURN, SDLK_RETURN, mods);
    }
  }
  void left() { key(SDL_SCANCODE_LEFT, SDLK_LEFT); }
  void undo() { key(SDL_SCANCODE_Z, SDLK_z, {.ctrl = true}); }
  // The push-to-talk key, which types "x" in a text field.
  void press_x() { key(SDL_SCANCODE_X, SDLK_x, {}, "x"); }
  // The pointer moves to `at` in one frame and its button goes down in the next.
  void press(ImVec2 at) {
    frame({pointer_event(SdlInputKind::PointerMove, at)});
    frame({pointer_event(SdlInputKind::PointerButton, at, true)});
  }
  void release() { frame({pointer_event(SdlInputKind::PointerButton, ImGui::GetIO().MousePos)}); }
  void click(ImVec2 at) {
    press(at);
    release();
  }

  ImGuiWindow* window_named(std::string_view part) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (std::string_view(w->Name).find(part) != std::string_view::npos) return w;
    }
    return nullptr;
  }
  // Where the history draws the first quad of `c` in `face`: the glyph's top-left texture corner.
  std::optional<ImVec2> drawn_at(std::string_view window, ImFont* face, ImWchar c) {
    ImGuiWindow* w = window_named(window);
    const ImFontGlyph* g = face->FindGlyphNoFallback(c);
    if (w == nullptr || g == nullptr) return std::nullopt;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
      if (v.uv.x == g->U0 && v.uv.y == g->V0) return v.pos;
    }
    return std::nullopt;
  }
  // A point inside the row of the message at `index` (rows in id order, the first at the top).
  ImVec2 on_message(int index) {
    ImGuiWindow* h = window_named("/history");
    EXPECT_NE(h, nullptr);
    return ImVec2(h->Pos.x + h->Size.x * 0.3f,
                  h->Pos.y + 20.0f + 50.0f * static_cast<float>(index));
  }
  void click_into_composer() {
    ImGuiWindow* c = window_named("/composer-4");
    ASSERT_NE(c, nullptr);
    click(ImVec2(c->Pos.x + 40.0f, c->Pos.y + c->Size.y - 30.0f));
  }
  // Whether the composer's input is the item being edited.
  bool composer_has_focus() {
    ImGuiWindow* c = window_named("/composer-4");
    return c != nullptr && ImGui::GetActiveID() == ImHashStr("##composer", 0, c->ID);
  }

 private:
  // As the window's frame loop: ImGui's queue gets what may go, NewFrame takes what it takes,
  // and the model sees that.
  void one_frame(std::uint32_t ms) {
    in_.before_frame();
    ImGui::GetIO().DeltaTime = static_cast<float>(ms) / 1000.0f;
    gui_.frame([&] {
      SdlFrameInput in;
      in.events = in_.taken();
      in.focused = true;
      in.shift = ImGui::GetIO().KeyShift;
      FrameContext ctx(in);
      window_->frame(ctx);
    });
    now_ms_ += ms;
  }

  test::HeadlessImGui gui_;
  AppFixture f_;
  std::optional<ClientWindow> window_;
  ToolkitInput in_;
  std::uint32_t now_ms_ = 1000;
};

template <typename T>
std::vector<T> sent(const std::vector<engine::EngineCommand>& commands) {
  std::vector<T> out;
  for (const auto& c : commands) {
    if (const auto* p = std::get_if<T>(&c)) out.push_back(*p);
  }
  return out;
}

// Enter without Shift sends the text as it stood before the key, wherever the cursor stands;
// when nothing is sent the text stays as it was. Shift+Enter only breaks the line.
TEST(Composer, EnterSendsTheTextAsItStoodWithoutALineBreak) {
  const std::string long_text(4097, 'a');
  struct Case {
    const char* what;
    std::string typed;
    int lefts;
    Mods mods;
    std::optional<std::string> sent;
    std::string kept;
  };
  const Case cases[] = {
      {"Enter in the middle", "abcdef", 3, {}, "abcdef", ""},
      {"Enter at the start", "abcdef", 6, {}, "abcdef", ""},
      {"Ctrl+Enter in the middle", "abcdef", 3, {.ctrl = true}, "abcdef", ""},
      {"Alt+Enter in the middle", "abcdef", 3, {.alt = true}, "abcdef", ""},
      {"keypad Enter in the middle", "abcdef", 3, {.keypad = true}, "abcdef", ""},
      {"Enter in blank text", "   ", 1, {}, std::nullopt, "   "},
      {"Enter in a text over 4096 bytes", long_text, 2, {}, std::nullopt, long_text},
      {"Shift+Enter in the middle", "abcdef", 3, {.shift = true}, std::nullopt, "abc\ndef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    w.click_into_composer();
    w.type(c.typed);
    for (int i = 0; i < c.lefts; ++i) w.left();
    (void)w.commands();
    w.enter(c.mods);
    std::vector<std::string> bodies;
    for (const auto& p : sent<engine::cmd::PostChat>(w.commands())) bodies.push_back(p.body);
    const std::vector<std::string> expected =
        c.sent ? std::vector<std::string>{*c.sent} : std::vector<std::string>{};
    EXPECT_EQ(bodies, expected);
    EXPECT_EQ(w.model().composer_text, c.kept);
  }
}

// A click on someone's message gives the composer the focus by the next frame, also away from
// text being typed: what is typed then, without a click into the input, is the reply.
TEST(Composer, ClickOnAMessageThenTypingWritesTheReply) {
  struct Case {
    const char* what;
    std::string before;  // typed into the composer first
    std::string body;
  };
  const Case cases[] = {{"fresh input", "", "hallo"}, {"after typing", "abc ", "abc hallo"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    if (!c.before.empty()) {
      w.click_into_composer();
      w.type(c.before);
    }
    w.press(w.on_message(0));
    ASSERT_EQ(w.model().reply_target, 1u);
    w.release();
    EXPECT_TRUE(w.composer_has_focus());
    w.type("hallo");
    w.enter();
    const auto posts = sent<engine::cmd::PostChat>(w.commands());
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].parent_id, 1u);
    EXPECT_EQ(posts[0].body, c.body);
  }
}

// After "✎" the input has the focus with the cursor at the end of the old text, also when the
// user had been typing elsewhere in the input before.
TEST(Composer, EditThenTypingAppendsToTheMessage) {
  struct Case {
    const char* what;
    std::string before;  // typed into the composer first, then the cursor moved left once
  };
  const Case cases[] = {{"fresh input", ""}, {"after typing", "abc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    if (!c.before.empty()) {
      w.click_into_composer();
      w.type(c.before);
      w.left();
    }
    const auto pencil = w.drawn_at("/history", font(FontStyle::Regular), U'✎');
    ASSERT_TRUE(pencil);
    w.click(ImVec2(pencil->x + 3.0f, pencil->y + 3.0f));
    ASSERT_EQ(w.model().reply_target, 2u);
    w.frame();
    EXPECT_TRUE(w.composer_has_focus());
    w.type(" ergänzt");
    w.enter();
    const auto edits = sent<engine::cmd::EditChat>(w.commands());
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].id, 2u);
    EXPECT_EQ(edits[0].body, "Antwort von Anna ergänzt");
  }
}

// The reply bar's mark, "⤷" for a reply and "✎" while editing, is drawn at text size 13.
TEST(Composer, ReplyBarMarkIsDrawnAtSize13) {
  struct Case {
    const char* what;
    std::uint64_t target;
    char32_t mark;
  };
  const Case cases[] = {{"reply", 1, U'⤷'}, {"edit", 2, U'✎'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    w.model().reply_target = c.target;
    w.frames(3);
    ImFont* size13 = font(FontStyle::Regular, 13.0f);
    ASSERT_EQ(size13->FontSize, 13.0f);
    EXPECT_TRUE(w.drawn_at("/composer-4", size13, static_cast<ImWchar>(c.mark)));
  }
}

// Push-to-talk in the window stands aside only while a text input has the focus: a button held,
// a window or a row focused by the pointer or the keyboard leave it working.
TEST(Composer, PushToTalkWorksUnlessATextInputHasTheFocus) {
  struct Case {
    const char* what;
    std::function<void(Window&)> before;
    bool transmits;
    std::string typed;
  };
  const auto list_space = [](Window& w) {
    ImGuiWindow* side = w.window_named("channels");
    return ImVec2(side->Pos.x + 60.0f, side->Pos.y + side->Size.y - 20.0f);
  };
  const Case cases[] = {
      {"the pointer held on the channel list", [&](Window& w) { w.press(list_space(w)); }, true,
       ""},
      {"after a click on the channel list", [&](Window& w) { w.click(list_space(w)); }, true, ""},
      {"a row focused with the keyboard",
       [&](Window& w) {
         w.click(list_space(w));
         w.key(SDL_SCANCODE_DOWN, SDLK_DOWN);
       },
       true, ""},
      {"typing in the composer", [](Window& w) { w.click_into_composer(); }, false, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    c.before(w);
    (void)w.commands();
    w.press_x();
    std::vector<bool> ptt;
    for (const auto& p : sent<engine::cmd::PttPressed>(w.commands())) ptt.push_back(p.pressed);
    const std::vector<bool> expected =
        c.transmits ? std::vector<bool>{true, false} : std::vector<bool>{};
    EXPECT_EQ(ptt, expected);
    EXPECT_EQ(w.model().composer_text, c.typed);
  }
}

std::vector<std::string> posted(const std::vector<engine::EngineCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& p : sent<engine::cmd::PostChat>(commands)) out.push_back(p.body);
  return out;
}

SdlInputEvent enter_event(bool pressed) {
  return key_event(SDL_SCANCODE_RETURN, SDLK_RETURN, pressed);
}

// No keystroke is lost when the program changes the text: what is typed in the frame in which
// the input takes the program's text applies to that text, and what follows a sending Enter in
// its frame goes into the emptied input, not into the message.
TEST(Composer, KeystrokesAroundTheProgramsChangeApplyInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(Window&)> before;  // after "hallo" was typed
    std::vector<SdlInputEvent> frame;
    std::string text;
    std::vector<std::string> posted;
  };
  const Case cases[] = {
      {"typed as the program puts text back",
       [](Window& w) {
         w.model().composer_text =
             "zur\xC3\xBC"
             "ck ";
       },
       {text_event("x")},
       "zur\xC3\xBC"
       "ck x",
       {}},
      {"typed in the frame after the send",
       [](Window& w) { w.frame({enter_event(true)}); },
       {enter_event(false), text_event("x")},
       "x",
       {"hallo"}},
      {"typed after the sending Enter in its frame",
       nullptr,
       {text_event(" du"), enter_event(true), text_event("n"), text_event("eu"),
        enter_event(false)},
       "neu",
       {"hallo du"}},
      {"two messages in one frame",
       nullptr,
       {enter_event(true), enter_event(false), text_event("b"), enter_event(true), text_event("c")},
       "c",
       {"hallo", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    w.click_into_composer();
    w.type("hallo");
    (void)w.commands();
    if (c.before) c.before(w);
    w.frame(c.frame);
    w.frames(2);
    EXPECT_EQ(w.model().composer_text, c.text);
    EXPECT_EQ(posted(w.commands()), c.posted);
  }
}

SdlInputEvent down(int scancode, int keycode, Mods mods = {}) {
  return key_event(scancode, keycode, true, mods);
}
SdlInputEvent up(int scancode, int keycode, Mods mods = {}) {
  return key_event(scancode, keycode, false, mods);
}

// Every keystroke of a frame in which many arrive (a frame stalled for 300 ms) applies in the
// order typed, after "hallo" was typed into the composer: characters next to Ctrl, editing keys
// next to characters, Enter among them, keys after a click on a message.
TEST(Composer, TheKeysOfAStalledFrameApplyInTheOrderTyped) {
  const Mods ctrl{.ctrl = true};
  const auto ctrl_down = down(SDL_SCANCODE_LCTRL, SDLK_LCTRL, ctrl);
  const auto ctrl_up = up(SDL_SCANCODE_LCTRL, SDLK_LCTRL);
  const auto bs = [](bool d) { return key_event(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE, d); };
  const auto left = [](bool d) { return key_event(SDL_SCANCODE_LEFT, SDLK_LEFT, d); };
  const auto tab = [](bool d) { return key_event(SDL_SCANCODE_TAB, SDLK_TAB, d); };
  struct Case {
    const char* what;
    std::vector<std::vector<SdlInputEvent>> frames;  // each arrives before one frame
    std::string text;
    std::vector<std::string> posted;
    std::string clipboard = " zwei";
  };
  const Case cases[] = {
      {"characters then Ctrl+V",
       {{text_event(" ei"), text_event("ns"), ctrl_down, down(SDL_SCANCODE_V, SDLK_v, ctrl),
         up(SDL_SCANCODE_V, SDLK_v, ctrl), ctrl_up}},
       "hallo eins zwei",
       {}},
      {"Backspace, Backspace, a character",
       {{bs(true), bs(false), bs(true), bs(false), text_event("x")}},
       "halx",
       {}},
      {"Backspace, Backspace, Left",
       {{bs(true), bs(false), bs(true), bs(false), left(true), left(false), text_event("x")}},
       "haxl",
       {}},
      {"a Ctrl tap after characters, its release in the next frame",
       {{text_event("a"), text_event("b"), ctrl_down}, {ctrl_up}},
       "halloab",
       {}},
      {"Enter inside a frame full of keys",
       {{text_event("a"), bs(true), bs(false), text_event("b"), enter_event(true),
         enter_event(false), text_event("c"), left(true), left(false), text_event("d")}},
       "dc",
       {"hallob"}},
      {"a tab typed and pasted, private-use characters typed and pasted",
       {{tab(true), tab(false), text_event("\xEE\x80\x80"), ctrl_down,
         down(SDL_SCANCODE_V, SDLK_v, ctrl), up(SDL_SCANCODE_V, SDLK_v, ctrl), ctrl_up,
         text_event("\xEF\xA3\xBF!")}},
       "hallo\t\xEE\x80\x80"
       "a\tb\xEE\x80\x81\xEF\xA3\xBF!",
       {},
       "a\tb\xEE\x80\x81"},  // U+E000, U+E001, U+F8FF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    w.click_into_composer();
    w.type("hallo");
    ImGui::SetClipboardText(c.clipboard.c_str());
    (void)w.commands();
    for (const auto& f : c.frames) w.frame(f, 300);
    w.frames(2);
    EXPECT_EQ(w.model().composer_text, c.text);
    EXPECT_EQ(posted(w.commands()), c.posted);
  }
}

// A click and the keys typed after it in the same stalled frame: on someone's message (taken as
// the button goes down) the text is the reply the click chose, wherever the keyboard focus stood
// before; on "✎" (taken as it comes up) the text adds to the message.
TEST(Composer, KeysAfterAClickInTheSameFrameGoWhereTheClickPutThem) {
  struct Case {
    const char* what;
    bool typed_before;
    bool pencil;
    std::uint64_t parent;
    std::string body;
    bool paste = false;  // Ctrl+V pastes "hallo" instead of typing it
  };
  const Case cases[] = {
      {"a message, fresh input", false, false, 1, "hallo"},
      {"a message, after typing", true, false, 1, "abc hallo"},
      {"a message, then a paste", false, false, 1, "hallo", true},
      {"\xE2\x9C\x8E, fresh input", false, true, 2, "Antwort von Anna hallo"},
      {"\xE2\x9C\x8E, after typing", true, true, 2, "Antwort von Anna hallo"},
      {"\xE2\x9C\x8E, then a paste", false, true, 2, "Antwort von Anna hallo", true},
  };
  const Mods ctrl{.ctrl = true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    if (c.typed_before) {
      w.click_into_composer();
      w.type("abc ");
    }
    ImVec2 at = w.on_message(0);
    if (c.pencil) {
      const auto pencil = w.drawn_at("/history", font(FontStyle::Regular), U'\u270E');
      ASSERT_TRUE(pencil);
      at = ImVec2(pencil->x + 3.0f, pencil->y + 3.0f);
    }
    ImGui::SetClipboardText("hallo");
    std::vector<SdlInputEvent> keys{pointer_event(SdlInputKind::PointerMove, at),
                                    pointer_event(SdlInputKind::PointerButton, at, true),
                                    pointer_event(SdlInputKind::PointerButton, at, false)};
    if (c.pencil) keys.push_back(text_event(" "));
    if (c.paste) {
      keys.insert(keys.end(),
                  {down(SDL_SCANCODE_LCTRL, SDLK_LCTRL, ctrl), down(SDL_SCANCODE_V, SDLK_v, ctrl),
                   up(SDL_SCANCODE_V, SDLK_v, ctrl), up(SDL_SCANCODE_LCTRL, SDLK_LCTRL)});
    } else {
      keys.insert(keys.end(), {text_event("h"), text_event("allo")});
    }
    keys.insert(keys.end(), {enter_event(true), enter_event(false)});
    w.frame(keys, 300);
    w.frames(2);
    if (c.pencil) {
      const auto edits = sent<engine::cmd::EditChat>(w.commands());
      ASSERT_EQ(edits.size(), 1u);
      EXPECT_EQ(edits[0].id, c.parent);
      EXPECT_EQ(edits[0].body, c.body);
    } else {
      const auto posts = sent<engine::cmd::PostChat>(w.commands());
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].parent_id, c.parent);
      EXPECT_EQ(posts[0].body, c.body);
    }
  }
}

// Escape in the composer after the program put text back keeps that text: it goes back to what
// the field was given, not to what it held before.
TEST(Composer, EscapeAfterTheProgramsTextKeepsIt) {
  Window w;
  w.click_into_composer();
  w.type("Entwurf");
  w.model().composer_text =
      "zur\xC3\xBC"
      "ck";
  w.frame();
  w.type("!");
  w.key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
  w.frames(2);
  EXPECT_EQ(w.model().composer_text,
            "zur\xC3\xBC"
            "ck");
}

// After a send the emptied input shows its cursor: a long line had scrolled it sideways, and the
// input scrolls back to the start.
TEST(Composer, TheEmptiedInputShowsItsCursorAfterASend) {
  Window w;
  w.click_into_composer();
  w.type(std::string(300, 'w'));
  const ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetActiveID());
  ASSERT_NE(state, nullptr);
  ASSERT_GT(state->ScrollX, 0.0f) << "the input scrolled to the cursor at the end";
  w.enter();
  w.frames(2);
  EXPECT_EQ(w.model().composer_text, "");
  EXPECT_EQ(state->ScrollX, 0.0f);
}

// Undo after the program replaced the text goes back within the user's own typing since, or does
// nothing; it never edits the replaced text by the record of the text that was there before.
TEST(Composer, UndoAfterTheProgramsTextStaysWithinTheUsersTyping) {
  struct Case {
    const char* what;
    std::function<void(Window&)> change;  // after "Entwurf" was typed
    std::string text;                     // the program's text
  };
  const Case cases[] = {
      {"\xE2\x9C\x8E after a draft",
       [](Window& w) {
         const auto pencil = w.drawn_at("/history", font(FontStyle::Regular), U'\u270E');
         ASSERT_TRUE(pencil);
         w.click(ImVec2(pencil->x + 3.0f, pencil->y + 3.0f));
         w.frame();
       },
       "Antwort von Anna"},
      {"a send", [](Window& w) { w.enter(); }, ""},
      {"text put back while typing",
       [](Window& w) {
         w.model().composer_text =
             "zur\xC3\xBC"
             "ck";
       },
       "zur\xC3\xBC"
       "ck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    w.click_into_composer();
    w.type("Entwurf");
    c.change(w);
    ASSERT_EQ(w.model().composer_text, c.text);
    ASSERT_TRUE(w.composer_has_focus());
    for (int i = 0; i < 3; ++i) {
      w.undo();
      EXPECT_EQ(w.model().composer_text, c.text) << "undo " << i;
    }
    w.type("!");
    w.type("?");
    ASSERT_EQ(w.model().composer_text, c.text + "!?");
    w.undo();
    EXPECT_EQ(w.model().composer_text, c.text + "!");
    w.undo();
    w.undo();
    EXPECT_EQ(w.model().composer_text, c.text);
    const ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetActiveID());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->Stb.cursor, state->CurLenW) << "the cursor stands at the end of the text";
  }
}

// A held Ctrl+V pastes again only after the desktop's repeat delay (400 ms here), by the times of
// the key events; a frame that comes late adds no held time.
TEST(Composer, AHeldPasteRepeatsByTheKeysOwnTimes) {
  const auto ctrl = [](bool down) {
    return key_event(SDL_SCANCODE_LCTRL, SDLK_LCTRL, down, {.ctrl = down});
  };
  const auto v = [](bool down, bool repeat = false) {
    SdlInputEvent e = key_event(SDL_SCANCODE_V, SDLK_v, down, {.ctrl = true});
    e.repeat = repeat;
    return e;
  };
  const auto at = [](SdlInputEvent e, std::uint32_t t) {
    e.time_ms = t;
    return e;
  };
  struct Case {
    const char* what;
    std::function<void(Window&, std::uint32_t t0)> hold;  // after Ctrl and V went down at t0
    std::uint32_t hold_ms;
    std::string pasted;
  };
  const Case cases[] = {
      {"300 ms in short frames", [](Window& w, std::uint32_t) { w.frames(6); }, 300, "ab"},
      {"a 700 ms frame between a press and a release 300 ms apart",
       [](Window& w, std::uint32_t) { w.frame({}, 700); }, 300, "ab"},
      {"700 ms with the desktop's repeats every 40 ms from 400 ms",
       [&](Window& w, std::uint32_t t0) {
         for (std::uint32_t t = 400; t < 700; t += 40) {
           while (w.now_ms() + 50 <= t0 + t) w.frame();
           w.frame({at(v(true, true), t0 + t)});
         }
       },
       700, "ababababababababab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    w.click_into_composer();
    ImGui::SetClipboardText("ab");
    const std::uint32_t t0 = w.now_ms();
    w.frame({ctrl(true), v(true)});
    c.hold(w, t0);
    w.frame({at(v(false), t0 + c.hold_ms), at(ctrl(false), t0 + c.hold_ms)});
    w.frames(2);
    EXPECT_EQ(w.model().composer_text, c.pasted);
  }
}

}  // namespace
}  // namespace vl::ui
