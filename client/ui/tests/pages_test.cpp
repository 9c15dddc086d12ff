// Every page and state of the model drawn in window-less frames: ImGui's own checks stay live,
// so an unbalanced Begin/End, Push/Pop or an id clash aborts the test.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../src/draw.hpp"
#include "support/app_fixture.hpp"
#include "support/headless.hpp"
#include "vl/app/channel_view.hpp"
#include "vl/app/client_app.hpp"
#include "vl/app/events.hpp"
#include "vl/app/local_server.hpp"
#include "vl/ui/fonts.hpp"
#include "vl/ui/frame.hpp"

namespace vl::ui {
namespace {

namespace ev = engine::ev;
using app::test::AppFixture;
using app::test::message;
using app::test::text;
using app::test::user;
using app::test::voice;

const std::string kHostile = "a##b %s%n";
const std::string kBig(64 * 1024, 'w');
const std::string kRtl =
    "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 e\u0301\u0301\u0301";

class Pages : public ::testing::Test {
 protected:
  // A few frames of the whole window; returns the vertices of the last.
  int frames(int n = 3) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      v = gui_.frame([&] {
        app::FrameInput in;
        in.now = f_.t0;
        app::begin_frame(f_.app, in);
        draw_frame(f_.app, panels_, in);
      });
    }
    return v;
  }
  // A frame with the pointer at `at`, then a press and a release there.
  void click(ImVec2 at, int button = 0) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frames(1);
    io.MouseDown[button] = true;
    frames(1);
    io.MouseDown[button] = false;
    frames(1);
  }
  void connect_with_channels(bool admin = false) {
    f_.connect(1, {voice(1, kHostile), voice(2, "Lobby"), text(3, kRtl), text(4, "chat")}, admin);
    f_.feed(ev::JoinedVoice{1});
    f_.feed(ev::ChannelState{1,
                             {user(1, "me", 1), user(2, kHostile, 1, protocol::Presence::Afk),
                              user(3, "dnd", 1, protocol::Presence::Dnd)}});
    f_.feed(ev::Speaking{2, true});
  }

  test::HeadlessImGui gui_;
  AppFixture f_;
  PanelState panels_;
};

TEST_F(Pages, ConnectPageInEveryState) {
  frames();
  f_.app.settings.server = kHostile;
  f_.app.settings.name = kBig;
  f_.app.admin_token = "secret";
  frames();
  f_.feed(ev::Connecting{});
  frames();
  f_.feed(ev::Status{kHostile + "\nsecond line"});
  f_.feed(ev::PacketRates{10, 20});
  frames();
}

TEST_F(Pages, LanSectionStoppedWithAnErrorAndRunning) {
  f_.app.host_error = kHostile + kBig;
  frames();
  // A server thread that reports and then waits for its stop signal.
  auto body = [](runtime::Sender<engine::EmbeddedReady> ready,
                 runtime::OneshotReceiver<std::monostate> stop, std::uint16_t c, std::uint16_t v) {
    const auto addr = [](std::uint16_t p) {
      return asio::ip::udp::endpoint(asio::ip::make_address("::"), p);
    };
    (void)ready.send(engine::EmbeddedReady(std::pair{addr(c), addr(v)}));
    while (!stop.try_recv() && stop.try_recv().error() != runtime::RecvError::Closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  app::start_local_server(f_.app, {.body = body, .wait = std::chrono::seconds(5)});
  ASSERT_TRUE(f_.app.local_server.running());
  EXPECT_EQ(app::lan::running_line(f_.app), "● läuft auf [::]:5050 (Voice [::]:5051)");
  frames();
  app::stop_local_server(f_.app);
  frames();
}

TEST_F(Pages, SettingsPageInEachTransmitModeAndKeyState) {
  f_.app.settings_open = true;
  f_.feed(ev::DeviceLists{{{kHostile, true, true, false}, {kRtl, false, true, false}},
                          {{"out", true, true, true}}});
  f_.feed(ev::InputDeviceInUse{kHostile});
  for (auto mode :
       {engine::PttMode::VoiceActivation, engine::PttMode::PushToTalk, engine::PttMode::AlwaysOn}) {
    f_.app.settings.ptt_mode = mode;
    for (float level : {0.0f, 0.04f, 0.1f, 0.3f}) {
      f_.app.mic_level = level;
      frames(1);
    }
  }
  f_.app.capturing_key = true;
  f_.feed(ev::HotkeyNotice{kHostile});
  frames();
  connect_with_channels();
  f_.app.settings_open = true;
  frames();
}

TEST_F(Pages, ConnectedViewsOfEveryKind) {
  connect_with_channels(true);
  frames();  // no selection
  f_.app.selected_channel = 99;
  frames();  // unknown
  f_.app.selected_channel = 1;
  frames();  // voice, in it
  f_.app.selected_channel = 2;
  frames();  // voice, not in it
  f_.app.selected_channel = 4;
  frames();  // text, no messages
  for (std::uint64_t id = 1; id <= 20; ++id) {
    auto m = message(id, id > 10 ? std::optional<std::uint64_t>(id - 10) : std::nullopt,
                     id % 2 ? 1 : 9, 4);
    m.user_name = id % 3 ? kHostile : kRtl;
    m.body = id == 5 ? kBig : kHostile + " " + kRtl;
    f_.feed(ev::MessagePosted{m});
  }
  f_.feed(ev::MessageEdited{3, 4, "edited", 1});
  f_.feed(ev::MessageDeleted{7, 4, 1});
  f_.app.reply_target = 3;
  frames();
  f_.app.reply_target = 12;
  frames();
}

TEST_F(Pages, ThreeThousandMessagesAndADeepChainDrawOnlyWhatIsInSight) {
  connect_with_channels();
  f_.app.selected_channel = 4;
  std::vector<protocol::ChatMessage> page;
  for (std::uint64_t id = 1; id <= 3000; ++id) page.push_back(message(id, std::nullopt, 9, 4));
  f_.feed(ev::MessageHistory{4, page, true});
  const int flat = frames();
  // A chain 60 000 deep: each message answers the one before.
  std::vector<protocol::ChatMessage> chain;
  for (std::uint64_t id = 10001; id <= 70000; ++id) {
    chain.push_back(
        message(id, id == 10001 ? std::nullopt : std::optional<std::uint64_t>(id - 1), 9, 4));
  }
  f_.feed(ev::MessageHistory{4, chain, false});
  const int deep = frames();
  // Only the rows in sight are laid out: both cost about one screen of vertices.
  EXPECT_LT(flat, 20000);
  EXPECT_LT(deep, 20000);
}

// "älteres laden" keeps the reader's place: after the older page is merged, the message at the
// top of the view stands where it stood, its row's top within 1 px, wherever the view was.
struct OlderPageCase {
  const char* label;
  std::optional<float> scroll_to;  // none: as the view opened (at the newest message)
};

void PrintTo(const OlderPageCase& c, std::ostream* os) {
  *os << c.label;
}

class OlderPage : public Pages, public ::testing::WithParamInterface<OlderPageCase> {};

TEST_P(OlderPage, KeepsTheMessageAtTheTopOfTheViewInPlace) {
  const OlderPageCase& c = GetParam();
  connect_with_channels();
  f_.app.selected_channel = 4;
  std::vector<protocol::ChatMessage> page;
  for (std::uint64_t id = 1001; id <= 1060; ++id) page.push_back(message(id, std::nullopt, 9, 4));
  f_.feed(ev::MessageHistory{4, page, true});
  frames();
  ImGuiWindow* history = nullptr;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (std::string_view(w->Name).find("/history_") != std::string_view::npos) history = w;
  }
  ASSERT_NE(history, nullptr);
  if (c.scroll_to) {
    ImGui::SetScrollY(history, *c.scroll_to);
    frames();
  }
  const HistoryLayout& layout = panels_.channel_view.history;
  ASSERT_TRUE(layout.anchor);
  const std::uint64_t top_id = *layout.anchor;
  const auto screen_top = [&] {
    const auto rows = app::channel_view::rows_showing(f_.app, 4, {top_id});
    return rows.empty() ? -1.0f : history->Pos.y - history->Scroll.y + layout.tops[rows[0]];
  };
  const float before = screen_top();

  std::vector<protocol::ChatMessage> older;
  for (std::uint64_t id = 951; id <= 1000; ++id) older.push_back(message(id, std::nullopt, 9, 4));
  f_.feed(ev::MessageHistory{4, older, true});
  frames(1);
  EXPECT_NEAR(screen_top(), before, 1.0f) << "in the frame that merged the page";
  frames();
  EXPECT_NEAR(screen_top(), before, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Pages, OlderPage,
                         ::testing::Values(OlderPageCase{"at the top", 0.0f},
                                           OlderPageCase{"in the middle", 300.0f},
                                           OlderPageCase{"at the newest", std::nullopt}),
                         [](const auto& info) {
                           std::string name = info.param.label;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST_F(Pages, TenThousandVoiceMembersDrawOnlyTheLinesInSight) {
  connect_with_channels();
  std::vector<protocol::UserInfo> users;
  for (std::uint32_t id = 1; id <= 10000; ++id) {
    users.push_back(user(id, "member " + std::to_string(id), 1, protocol::Presence::Afk));
  }
  users.push_back(user(7, "again", 1, protocol::Presence::Dnd));  // a duplicate
  f_.feed(ev::ChannelState{1, users});
  f_.app.selected_channel = 1;  // the members in the channel list and in the view
  const int many = frames();
  EXPECT_LT(many, 20000);
}

TEST_F(Pages, NoticeWithAHugeDetailKeepsOkOnScreen) {
  std::string details;
  for (int i = 0; i < 300; ++i) details += "line " + std::to_string(i) + " " + kHostile + "\n";
  f_.app.notice = app::Notice{
      kHostile, std::string(300, 'm') + "…", {{"OK", "dismiss"}, {kHostile, "x"}}, details, 2};
  frames();
  ImGuiWindow* w = ImGui::FindWindowByName("##notice");
  ASSERT_NE(w, nullptr);
  EXPECT_LT(w->Pos.y + w->Size.y, 520.0f);  // the whole box, buttons included, fits the window
  // "OK" is the right-most button; clicking it closes the notice.
  const ImVec2 ok(w->Pos.x + w->Size.x - 18.0f - 10.0f, w->Pos.y + w->Size.y - 16.0f - 8.0f);
  click(ok);
  EXPECT_FALSE(f_.app.notice.has_value());
}

// The box's corner stands at the window's centre less half the 460 content width, and its fill
// is opaque: the dark theme's window fill would let the dimmed panels show through.
TEST_F(Pages, NoticeBoxIsOpaqueAndCentredOnItsContent) {
  f_.app.notice = app::connection_lost_notice("details");
  frames();
  ImGuiWindow* w = ImGui::FindWindowByName("##notice");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Pos.x, 340.0f - 230.0f);
  ASSERT_GT(w->DrawList->VtxBuffer.Size, 0);
  EXPECT_EQ(w->DrawList->VtxBuffer[0].col >> IM_COL32_A_SHIFT, 255u);  // the box's fill
}

// The layer under the notice is black at alpha 140 over the whole window.
TEST_F(Pages, NoticeDimLayerIsBlackAtAlpha140) {
  f_.app.notice = app::connection_lost_notice("details");
  frames();
  ImGuiWindow* dim = ImGui::FindWindowByName("##notice-dim");
  ASSERT_NE(dim, nullptr);
  EXPECT_EQ(dim->Size.x, 680.0f);
  EXPECT_EQ(dim->Size.y, 520.0f);
  ASSERT_GT(dim->DrawList->VtxBuffer.Size, 0);
  EXPECT_EQ(dim->DrawList->VtxBuffer[0].col, IM_COL32(0, 0, 0, 140));
}

// The first button of the list stands right-most.
TEST_F(Pages, NoticeButtonsStandWithTheFirstRightMost) {
  f_.app.notice = app::Notice{"t", "m", {{"OK", "dismiss"}, {"Abbrechen", "cancel"}}, {}, 0};
  frames(8);  // the box has taken its size
  ImGuiWindow* w = ImGui::FindWindowByName("##notice");
  ASSERT_NE(w, nullptr);
  const auto button_id = [&](int index) {
    const ImGuiID row = ImHashData(&index, sizeof(index), w->ID);
    return ImHashStr("##b", 0, ImHashStr("notice-button", 0, row));
  };
  const ImVec2 right_most(w->Pos.x + w->Size.x - 18.0f - 6.0f, w->Pos.y + w->Size.y - 16.0f - 8.0f);
  click(right_most);
  EXPECT_EQ(ImGui::GetCurrentContext()->LastActiveId, button_id(0));
  EXPECT_FALSE(f_.app.notice.has_value());
  EXPECT_NE(button_id(0), button_id(1));
}

// A long status is cut to the room right of the settings button; it never runs under the name.
TEST_F(Pages, StatusLineStaysRightOfTheSettingsButton) {
  frames();
  ImGuiWindow* bar = ImGui::FindWindowByName("profile");
  ASSERT_NE(bar, nullptr);
  const int before = bar->DrawList->VtxBuffer.Size;
  float button_right = 0.0f;
  for (int i = 0; i < before; ++i) {
    const float x = bar->DrawList->VtxBuffer[i].pos.x;
    if (x < bar->Pos.x + bar->Size.x - 24.0f) button_right = std::max(button_right, x);
  }
  ASSERT_GT(button_right, 0.0f);

  f_.app.status = std::string(400, 'W');
  frames();
  ASSERT_GT(bar->DrawList->VtxBuffer.Size, before);
  float status_left = bar->Size.x;
  for (int i = before; i < bar->DrawList->VtxBuffer.Size; ++i) {
    status_left = std::min(status_left, bar->DrawList->VtxBuffer[i].pos.x);
  }
  EXPECT_GE(status_left, button_right);
}

// No member menu on the user's own line; another member's line has one.
TEST_F(Pages, OwnMemberLineHasNoMenu) {
  struct Case {
    const char* what;
    std::vector<protocol::UserInfo> members;
    bool menu;
  };
  const Case cases[] = {
      {"only me", {user(1, "me", 1)}, false},
      {"me and anna", {user(1, "me", 1), user(2, "anna", 1)}, true},
  };
  for (const auto& c : cases) {
    test::HeadlessImGui gui;
    AppFixture f;
    f.connect(1, {voice(1, "Lobby"), text(2, "chat")});
    f.feed(ev::JoinedVoice{1});
    f.feed(ev::ChannelState{1, c.members});
    PanelState panels;
    const auto frame = [&] {
      gui.frame([&] {
        app::FrameInput in;
        in.now = f.t0;
        app::begin_frame(f.app, in);
        draw_frame(f.app, panels, in);
      });
    };
    frame();
    ImGuiWindow* side = ImGui::FindWindowByName("channels");
    ASSERT_NE(side, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    bool opened = false;
    for (float y = side->Pos.y + 4.0f; y < side->Pos.y + 160.0f && !opened; y += 4.0f) {
      io.MousePos = ImVec2(side->Pos.x + 60.0f, y);
      frame();
      io.MouseDown[1] = true;
      frame();
      io.MouseDown[1] = false;
      frame();
      opened = ImGui::GetCurrentContext()->OpenPopupStack.Size > 0;
    }
    EXPECT_EQ(opened, c.menu) << c.what;
  }
}

// Showing the page changes no setting: an AFK time outside the slider's range stays, unsaved.
TEST_F(Pages, ShowingTheSettingsPageSavesNothing) {
  f_.app.settings.afk_idle_seconds = 0;
  f_.app.settings_open = true;
  frames(4);
  EXPECT_EQ(f_.app.settings.afk_idle_seconds, 0u);
  EXPECT_TRUE(f_.saved.empty());
  for (const auto& c : f_.commands()) {
    EXPECT_FALSE(std::holds_alternative<engine::cmd::ApplySettings>(c));
  }
}

// Enter sends only while the composer holds the keyboard focus.
TEST_F(Pages, EnterWithoutTheComposersFocusSendsNothing) {
  connect_with_channels();
  f_.app.selected_channel = 4;
  frames();
  (void)f_.commands();
  f_.app.composer_text = "hallo";
  app::FrameInput in;
  in.now = f_.t0;
  in.events.push_back(
      {.kind = app::InputKind::Key,
       .key = {.physical = app::kKeyEnter, .logical = app::kKeyEnter, .pressed = true}});
  for (int i = 0; i < 3; ++i) {
    gui_.frame([&] {
      app::begin_frame(f_.app, in);
      draw_frame(f_.app, panels_, in);
    });
  }
  EXPECT_EQ(f_.app.composer_text, "hallo");
  for (const auto& c : f_.commands()) {
    EXPECT_FALSE(std::holds_alternative<engine::cmd::PostChat>(c));
  }
}

// Chat bodies, author names and channel names draw the characters people write and emoji, none
// of them as the replacement glyph; an emoji newer than the fonts shows as that glyph.
TEST(ChatText, DrawsEveryBlockWithoutTheReplacementGlyph) {
  const std::string kLine =
      "5 € ₽ ₹ ₿ ₾ £ ¥ ẞ ỳ Ỽ ő ș ǅ Ω ά Ж ї Ӂ "
      "— … ‰ ‽ ™ № ℃ ℊ ⅓ Ⅻ ↉ → ⇒ ⇧ ∑ ≠ ⊕ "
      "─ ┼ ╬ █ ▒ ▟ ■ ◆ ◌ ☀ ☂ ⚠ ⚽ ⛄ ⛔ "
      "✂ ✅ ✓ ❌ ❤ ➕ ➰";
  struct Case {
    const char* what;
    std::string text;
    bool replaced;
  };
  const Case cases[] = {
      {"the blocks", kLine, false},
      {"emoji", "gut \U0001F600 \U0001F44D \u2764\uFE0F \U0001F44D\U0001F3FD \U0001F1E9\U0001F1EA",
       false},
      {"an emoji newer than the fonts", "planet \U0001FA90", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::HeadlessImGui gui;
    AppFixture f;
    f.connect(1, {voice(1, c.text), text(4, c.text)});
    auto m = message(1, std::nullopt, 9, 4);
    m.user_name = c.text;
    m.body = c.text;
    f.feed(ev::MessagePosted{m});
    f.feed(ev::JoinedVoice{1});
    f.feed(ev::ChannelState{1, {user(1, "me", 1), user(2, c.text, 1)}});
    f.app.selected_channel = 4;
    PanelState panels;
    for (int i = 0; i < 3; ++i) {
      gui.frame([&] {
        app::FrameInput in;
        in.now = f.t0;
        app::begin_frame(f.app, in);
        draw_frame(f.app, panels, in);
      });
    }
    // Where the text stands and the face it is drawn in: a glyph drawn is a quad whose first
    // corner takes the glyph's first texture corner.
    struct Place {
      const char* window;
      ImFont* face;
    };
    const Place places[] = {
        {"/history", font(FontStyle::Regular, 13.5f)},        // the body
        {"/history", font(FontStyle::Strong, 13.0f)},         // the author
        {"/channel-scroll", font(FontStyle::Strong)},         // the channel names
        {"/channel-scroll", font(FontStyle::Regular, 12.5f)}  // the members
    };
    for (const Place& p : places) {
      ImGuiWindow* w = nullptr;
      for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(win->Name).find(p.window) != std::string_view::npos) w = win;
      }
      ASSERT_NE(w, nullptr) << p.window;
      const ImFontGlyph* fallback = p.face->FallbackGlyph;
      ASSERT_NE(fallback, nullptr);
      bool replaced = false;
      for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
        replaced = replaced || (v.uv.x == fallback->U0 && v.uv.y == fallback->V0);
      }
      EXPECT_EQ(replaced, c.replaced) << p.window << " at " << p.face->FontSize << " px";
    }
  }
}

TEST(Widgets, CaptionsClickLikeTheCircleOrTheBox) {
  test::HeadlessImGui gui;
  int radio_clicks = 0;
  bool ticked = false;
  ImVec2 radio_caption, box_caption;
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("widgets");
    if (draw::radio("abwesend (AFK)", false, "radio")) ++radio_clicks;
    radio_caption = ImGui::GetItemRectMin();
    draw::checkbox("Lokal stummschalten", ticked, "box");
    box_caption = ImGui::GetItemRectMin();
    ImGui::End();
  };
  gui.frame(draw);
  gui.click(ImVec2(radio_caption.x + 30, radio_caption.y + 5), draw);
  EXPECT_EQ(radio_clicks, 1);
  gui.click(ImVec2(box_caption.x + 30, box_caption.y + 5), draw);
  EXPECT_TRUE(ticked);
  gui.click(ImVec2(box_caption.x + 30, box_caption.y + 5), draw);
  EXPECT_FALSE(ticked);
}

TEST_F(Pages, DialogsAndMemberMenu) {
  connect_with_channels(true);
  f_.app.channel_dialog =
      app::ChannelDialog{kHostile, app::ChannelKind::Voice, 1, app::ChannelKind::Threaded};
  f_.app.delete_prompt = app::DeleteChannelPrompt{kBig, 1};
  frames();
  f_.app.channel_dialog = app::ChannelDialog{};
  frames();
  f_.app.channel_dialog.reset();
  f_.app.delete_prompt.reset();
  frames();
  // A secondary click on another member's line opens the member menu.
  ImGuiWindow* side = ImGui::FindWindowByName("channels");
  ASSERT_NE(side, nullptr);
  bool opened = false;
  for (float y = side->Pos.y + 40.0f; y < side->Pos.y + 200.0f && !opened; y += 6.0f) {
    click(ImVec2(side->Pos.x + 60.0f, y), 1);
    opened = ImGui::GetCurrentContext()->OpenPopupStack.Size > 0;
  }
  EXPECT_TRUE(opened);
  frames();
}

}  // namespace
}  // namespace vl::ui
