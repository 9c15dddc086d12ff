#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "vl/app/bars.hpp"
#include "vl/app/connect_page.hpp"

namespace vl::app {
namespace {

namespace cmd = engine::cmd;
using protocol::Presence;
using testing::AppFixture;
using testing::user;

TEST(ConnectPage, ConnectTrimsWhatItSendsAndKeepsTheFields) {
  struct Case {
    std::string server, name, token;
    cmd::Connect sent;
  };
  const Case cases[] = {
      {"  example.org:5000 ", "\tjörg ", "", {"example.org:5000", "jörg", std::nullopt}},
      {"a:1", "n", "   ", {"a:1", "n", std::nullopt}},
      {"a:1", "n", " tok\u00a0", {"a:1", "n", "tok"}},
      {"", "", "", {"", "", std::nullopt}},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.app.server = c.server;
    f.app.name = c.name;
    f.app.admin_token = c.token;
    connect_page::connect_clicked(f.app);
    EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{c.sent}));
    EXPECT_EQ(f.app.server, c.server);
    EXPECT_FALSE(f.app.connecting);  // only the engine's Connecting changes it
  }
}

TEST(ConnectPage, ButtonWhileConnecting) {
  AppFixture f;
  EXPECT_EQ(connect_page::button_label(f.app), "connect");
  EXPECT_TRUE(connect_page::button_enabled(f.app));
  f.feed(engine::ev::Connecting{});
  EXPECT_EQ(connect_page::button_label(f.app), "connecting…");
  EXPECT_FALSE(connect_page::button_enabled(f.app));
  connect_page::connect_clicked(f.app);
  EXPECT_TRUE(f.commands().empty());
}

TEST(ConnectPage, EditingSavesOncePerFrameWithoutTheToken) {
  AppFixture f;
  f.app.admin_token = "s";
  connect_page::form_changed(f.app);
  ASSERT_EQ(f.saved.size(), 1u);
  EXPECT_EQ(f.saved[0], settings_of(f.app));
  f.close_engine();
  connect_page::connect_clicked(f.app);  // a gone engine: nothing happens, nothing shown
  EXPECT_FALSE(f.app.notice);
}

TEST(Bars, ConnectionState) {
  AppFixture f;
  auto s = bars::connection_state(f.app);
  EXPECT_EQ(s.text, "○ offline");
  EXPECT_EQ(s.colour, (Rgb{255, 128, 128}));
  f.app.connecting = true;
  s = bars::connection_state(f.app);
  EXPECT_EQ(s.text, "◌ connecting");
  EXPECT_EQ(s.colour, (Rgb{255, 255, 0}));
  EXPECT_FALSE(s.show_disconnect);
  f.app.connected = true;  // connected wins
  s = bars::connection_state(f.app);
  EXPECT_EQ(s.text, "● connected");
  EXPECT_EQ(s.colour, (Rgb{144, 238, 144}));
  EXPECT_TRUE(s.show_disconnect);
  bars::disconnect_clicked(f.app);
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::Disconnect{}}));
  EXPECT_TRUE(f.app.connected);
}

TEST(Bars, OwnDotAndName) {
  AppFixture f;
  f.app.presence_manual = Presence::Dnd;
  f.app.speaking.insert(0);
  auto dot = bars::own_dot(f.app);
  EXPECT_EQ(dot.presence, Presence::Dnd);
  EXPECT_FALSE(dot.speaking);
  EXPECT_EQ(bars::own_name(f.app), "username");

  f.connect(7, {});
  f.app.display_name.clear();
  EXPECT_EQ(bars::own_name(f.app), "username");
  f.app.display_name = "me#0001";
  EXPECT_EQ(bars::own_name(f.app), "me#0001");
  EXPECT_EQ(bars::own_dot(f.app).presence, Presence::Online);  // neither announced nor listed
  f.app.voice_members = {user(7, "me", 0, Presence::Afk)};
  EXPECT_EQ(bars::own_dot(f.app).presence, Presence::Afk);
  f.app.presences[7] = Presence::Dnd;
  f.app.speaking.insert(7);
  dot = bars::own_dot(f.app);
  EXPECT_EQ(dot.presence, Presence::Dnd);
  EXPECT_TRUE(dot.speaking);
  EXPECT_EQ(bars::presence_colour(Presence::Online), (Rgb{59, 165, 90}));
  EXPECT_EQ(bars::presence_colour(Presence::Afk), (Rgb{229, 183, 46}));
  EXPECT_EQ(bars::presence_colour(Presence::Dnd), (Rgb{207, 77, 77}));
}

TEST(Bars, StatusLineAndSettingsButton) {
  AppFixture f;
  EXPECT_FALSE(bars::status_text(f.app));
  EXPECT_FALSE(bars::rates_text(f.app));
  f.app.status = "Du wurdest vom Server entfernt: first\nsecond line";
  f.app.rates = std::pair<std::uint64_t, std::uint64_t>{100, 7};
  EXPECT_EQ(bars::status_text(f.app), "Du wurdest vom Server entfernt: first");
  EXPECT_EQ(bars::rates_text(f.app), "↑ 100/s    ↓ 7/s");
  bars::settings_clicked(f.app);
  EXPECT_TRUE(f.app.settings_open);
  bars::settings_clicked(f.app);
  EXPECT_FALSE(f.app.settings_open);
}

}  // namespace
}  // namespace vl::app
