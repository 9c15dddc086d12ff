#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "vl/app/bars.hpp"
#include "vl/app/connect_page.hpp"

namespace vl::app {
namespace {

namespace cmd = engine::cmd;
using protocol::Presence;
using test::AppFixture;
using test::user;

TEST(ConnectPage, ConnectTrimsWhatItSendsAndKeepsTheFields) {
  struct Case {
    std::string server, name, token;
    cmd::Connect sent;
  };
  // Trimming covers tabs and the no-break space (two bytes in UTF-8) as well as plain blanks. A
  // token with nothing left after trimming is sent as absent, not as an empty string. An empty
  // server or name is still sent; the form does not hold it back.
  const Case cases[] = {
      {"  example.org:5000 ", "\tjörg ", "", {"example.org:5000", "jörg", std::nullopt}},
      {"a:1", "n", "   ", {"a:1", "n", std::nullopt}},
      {"a:1", "n", " tok\u00a0", {"a:1", "n", "tok"}},
      {"", "", "", {"", "", std::nullopt}},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.app.settings.server = c.server;
    f.app.settings.name = c.name;
    f.app.admin_token = c.token;
    connect_page::connect_clicked(f.app);
    EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{c.sent}));
    // The trimmed text exists only in the command. The setting keeps the user's blanks, so the
    // field does not change under the cursor.
    EXPECT_EQ(f.app.settings.server, c.server);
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
  // The click handler checks the state itself: even if it is called while the button is disabled,
  // no second Connect is queued.
  connect_page::connect_clicked(f.app);
  EXPECT_TRUE(f.commands().empty());
}

TEST(ConnectPage, EditingSavesOncePerFrameWithoutTheToken) {
  AppFixture f;
  f.app.admin_token = "s";
  connect_page::form_changed(f.app);
  ASSERT_EQ(f.saved.size(), 1u);
  // The token is a field of the app, outside the settings, so saving the settings cannot write it
  // to disk.
  EXPECT_EQ(f.saved[0], f.app.settings);
  f.close_engine();
  connect_page::connect_clicked(f.app);  // a gone engine: nothing happens, nothing shown
  EXPECT_FALSE(f.app.notice);
}

TEST(Bars, ConnectionState) {
  struct Case {
    bool connecting, connected, reconnecting;
    std::string_view text;
    Rgb colour;
    bool disconnect;  // the button, so a user can always cancel
  };
  // The flags can be set together, so their precedence matters: reconnecting beats connected, and
  // connected beats connecting. The last row has connected still true and must nevertheless read
  // as reconnecting.
  const Case cases[] = {
      {false, false, false, "○ offline", {255, 128, 128}, false},
      {true, false, false, "◌ connecting", {255, 255, 0}, true},
      {true, true, false, "● connected", {144, 238, 144}, true},  // connected wins
      {false, true, false, "● connected", {144, 238, 144}, true},
      {false, true, true, "◌ reconnecting…", {229, 183, 46}, true},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.app.connecting = c.connecting;
    f.app.connected = c.connected;
    f.app.reconnecting = c.reconnecting;
    const auto s = bars::connection_state(f.app);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.colour, c.colour) << c.text;
    EXPECT_EQ(s.show_disconnect, c.disconnect) << c.text;
  }
  AppFixture f;
  f.app.connecting = true;
  bars::disconnect_clicked(f.app);
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::Disconnect{}}));
  EXPECT_TRUE(f.app.connecting);  // only the engine's Disconnected changes it
}

TEST(Bars, OwnDotAndName) {
  AppFixture f;
  f.app.settings.presence_manual = Presence::Dnd;
  // Before a connection there is no own id. User 0 speaking must not light the own dot, which
  // would happen if a missing id were taken for 0.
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
  // Once connected, the manual setting (still Dnd here) no longer decides the dot. An announced
  // presence comes first, then the entry in the voice member list, then Online; the next lines add
  // these sources from weakest to strongest.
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

// 10 px per character, "…" included.
float ten_per_char(std::string_view s) {
  float w = 0.0f;
  // UTF-8 continuation bytes have the form 10xxxxxx and add nothing, so "ä" with its two bytes and
  // "…" with its three each measure 10 px.
  for (const char c : s) w += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 10.0f : 0.0f;
  return w;
}

TEST(Bars, NothingIsDrawnOverAnotherLabel) {
  struct Case {
    const char* what;
    std::optional<std::string> status;
    bool rates;  // "↑ 43/s    ↓ 7/s": 15 characters, 150 px
    float width;
    std::optional<std::string> shown_status;
    bool shown_rates;
  };
  const std::string joined = "joined general";  // 140 px
  // The gap handed to status_line is 10 px, so both labels need 140 + 10 + 150 = 300 px, and at
  // 299 the rates go. A label standing alone needs no gap, hence the limits of 140 and 150. In the
  // last row 23 characters need 230 px; 225 px hold 22, which leaves 21 letters and the ellipsis.
  const Case cases[] = {
      {"both fit", joined, true, 320, joined, true},
      {"both exactly", joined, true, 300, joined, true},
      {"rates left out first", joined, true, 299, joined, false},
      {"then the status is cut", joined, true, 100, "joined ge…", false},
      {"the status exactly", joined, true, 140, joined, false},
      {"not even the ellipsis", joined, true, 9, std::nullopt, false},
      {"rates alone", std::nullopt, true, 150, std::nullopt, true},
      {"rates alone, too wide", std::nullopt, true, 149, std::nullopt, false},
      {"nothing", std::nullopt, false, 300, std::nullopt, false},
      {"umlauts are never split", std::string(20, 'a') + "äöü", false, 225,
       std::string(20, 'a') + "ä…", false},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.app.status = c.status;
    if (c.rates) f.app.rates = std::pair<std::uint64_t, std::uint64_t>{43, 7};
    const auto line = bars::status_line(f.app, c.width, 10.0f, ten_per_char);
    EXPECT_EQ(line.status, c.shown_status) << c.what;
    EXPECT_EQ(line.rates.has_value(), c.shown_rates) << c.what;
    if (line.rates) {
      EXPECT_EQ(*line.rates, "↑ 43/s    ↓ 7/s");
    }
  }
}

TEST(Bars, TheNameTakesAtMostFortyPercentOfTheRow) {
  AppFixture f;
  f.app.settings.name = std::string(200, 'n');
  // 40% of 1000 px is 400 px, or 40 characters: 39 letters plus the ellipsis. Exactly 40 letters
  // fit uncut, as the next case shows.
  EXPECT_EQ(bars::bar_name(f.app, 1000.0f, ten_per_char), std::string(39, 'n') + "…");
  f.app.settings.name = std::string(40, 'n');
  EXPECT_EQ(bars::bar_name(f.app, 1000.0f, ten_per_char), f.app.settings.name);
  f.connect(1, {});
  // 40 px hold four characters, so "me#0001" keeps three and gets the ellipsis.
  EXPECT_EQ(bars::bar_name(f.app, 100.0f, ten_per_char), "me#…");  // the display name
}

}  // namespace
}  // namespace vl::app
