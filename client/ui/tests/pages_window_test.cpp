// The pages in a real window under Xvfb, over a model the test feeds: colours checked at the
// places the pages put them.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/fixture_scene.hpp"

namespace vl::ui::test {
namespace {

using namespace std::chrono_literals;

const std::string kProbe = std::string(VL_BIN_DIR) + "/voice-lumna-window-probe";

// Colours the pages use.
constexpr Rgb kOffline{255, 128, 128}, kConnected{144, 238, 144};
constexpr Rgb kOnline{59, 165, 90}, kAfk{229, 183, 46}, kDnd{207, 77, 77};
constexpr Rgb kBarBack{38, 38, 38}, kBarGreen{79, 181, 110}, kMarker{255, 204, 51};
constexpr Rgb kNoticeRed{229, 107, 107};
constexpr Rgb kButton{36, 69, 109}, kReconnecting{229, 183, 46}, kConnecting{255, 255, 0};

using Scene = FixtureScene;

#define SCENE(var, name)                                                             \
  if (!xvfb_tools_present()) GTEST_SKIP() << "Xvfb, xdotool or imagemagick missing"; \
  Scene var(name);                                                                   \
  ASSERT_TRUE(var.ok())

TEST(PagesWindow, ConnectPageShowsOfflineAndTheMaskedAdminField) {
  SCENE(s, "connect");
  const auto [ox, oy] = s.origin();
  auto img =
      s.shot_when([&](const Image& i) { return i.count(kOffline, ox + 540, oy, 140, 40, 30) > 8; });
  ASSERT_TRUE(img);
  // Name and admin field both hold "WWWWWWWW"; the admin field shows it masked, as small stars
  // with far fewer bright pixels than the letters in the name field above it.
  const int name = img->count({255, 255, 255}, ox + 280, oy + 130, 220, 22, 60);
  const int admin = img->count({255, 255, 255}, ox + 280, oy + 158, 220, 22, 60);
  EXPECT_GT(name, 80);
  EXPECT_GT(admin, 5);
  EXPECT_LT(admin * 3, name);
}

TEST(PagesWindow, ConnectedViewWithMemberDotsInTheirColours) {
  SCENE(s, "connected");
  const auto [ox, oy] = s.origin();
  auto img = s.shot_when(
      [&](const Image& i) { return i.count(kConnected, ox + 500, oy, 180, 40, 30) > 8; });
  ASSERT_TRUE(img);
  // Side panel: me (online, hollow), alice (away, hollow), bob (do not disturb, speaking: filled).
  const int online = img->count(kOnline, ox, oy + 90, 120, 150, 10);
  const int afk = img->count(kAfk, ox, oy + 90, 120, 150, 10);
  const int dnd = img->count(kDnd, ox, oy + 90, 120, 150, 10);
  EXPECT_GT(online, 15);
  EXPECT_GT(afk, 15);
  EXPECT_GT(dnd, 2 * afk);  // a filled dot has far more pixels than an outline
}

// The bounding box of the pixels near `c` in a rectangle; none when there is none.
std::optional<std::array<int, 4>> find(const Image& img, Rgb c, int x0, int y0, int w, int h,
                                       int tol) {
  int minx = 1 << 20, miny = 1 << 20, maxx = -1, maxy = -1;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      if (img.count(c, x, y, 1, 1, tol) == 1) {
        minx = std::min(minx, x), miny = std::min(miny, y), maxx = std::max(maxx, x),
        maxy = std::max(maxy, y);
      }
  if (maxx < 0) return std::nullopt;
  return std::array<int, 4>{minx, miny, maxx, maxy};
}

TEST(PagesWindow, NoticeWithALongDetailKeepsOkOnScreen) {
  SCENE(s, "notice");
  const auto [ox, oy] = s.origin();
  // The only undimmed button in the window is "OK": it must be on screen, inside the window.
  const Rgb button{36, 69, 109};
  // The box settles once it knows its height: the same place in two shots in a row.
  std::optional<std::array<int, 4>> ok, before;
  auto img = s.shot_when([&](const Image& i) {
    before = std::exchange(ok, find(i, button, ox, oy + 60, 680, 440, 14));
    return i.count(kNoticeRed, ox, oy + 60, 680, 440, 10) > 100 && ok && ok == before;
  });
  ASSERT_TRUE(img) << "no notice with an OK button on screen";
  EXPECT_LT((*ok)[3], oy + 520);
  s.x().click(s.window(), ((*ok)[0] + (*ok)[2]) / 2 - ox, ((*ok)[1] + (*ok)[3]) / 2 - oy);
  EXPECT_TRUE(s.shot_when([&](const Image& i) {
    return i.count(kNoticeRed, ox, oy + 60, 680, 440, 10) == 0;
  })) << "the notice did not close";
}

TEST(PagesWindow, SettingsPageLevelMeterInEachTransmitMode) {
  for (const char* mode : {"settings-va", "settings-ptt", "settings-on"}) {
    SCOPED_TRACE(mode);
    SCENE(s, mode);
    const auto [ox, oy] = s.origin();
    auto img = s.shot_when(
        [&](const Image& i) { return i.count(kBarGreen, ox, oy + 200, 680, 150) > 500; });
    ASSERT_TRUE(img);
    EXPECT_GT(img->count(kBarBack, ox, oy + 200, 680, 150, 2), 500);
    const int marker = img->count(kMarker, ox, oy + 200, 680, 150, 10);
    if (std::string(mode) == "settings-va") {
      EXPECT_GT(marker, 20);
    } else {
      EXPECT_EQ(marker, 0);
    }
  }
}

TEST(PagesWindow, PaintsOnlyWhenTheFrameChangesOrTheWindowIsExposed) {
  SCENE(s, "connect");
  const auto [ox, oy] = s.origin();
  auto shows_page = [&](const Image& i) {
    return i.count(kOffline, ox + 540, oy, 140, 40, 30) > 8;
  };
  ASSERT_TRUE(s.shot_when(shows_page));
  // Idle: once the painting has settled (a report with more updates and no more paints), the
  // frame update keeps running, at least every 50 ms, and nothing is painted.
  auto last = s.frames();
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = s.frames();
        const bool settled =
            last.updated >= 0 && now.updated > last.updated && now.drawn == last.drawn;
        last = now;
        return settled;
      },
      20s, kPoll));
  const long painted = last.drawn;
  const long updated0 = s.frames().updated;
  ASSERT_TRUE(eventually([&] { return s.frames().updated >= updated0 + 30; }, 20s, kPoll));
  EXPECT_EQ(s.frames().drawn, painted) << "an unchanged frame was painted";
  // Another window over it, then gone: the uncovered window is painted again though its frame
  // did not change.
  const Rgb kProbeBlock{200, 40, 160};
  {
    TempHome cover_home;
    auto env = s.x().env();
    env.merge(cover_home.env());
    Process cover = Process::spawn({kProbe}, env, cover_home.path() + "/probe.log");
    ASSERT_FALSE(s.x().wait_window("voice-lumna-probe").empty());
    ASSERT_TRUE(
        s.shot_when([&](const Image& i) { return i.count(kProbeBlock, 0, 0, 800, 600) > 0; }));
  }
  EXPECT_TRUE(s.shot_when([&](const Image& i) {
    return i.count(kProbeBlock, 0, 0, 800, 600) == 0 && shows_page(i);
  })) << "the uncovered window was not painted again";
  // A click into the name field changes what the frame shows (the text cursor): painted.
  const long before_click = s.frames().drawn;
  s.x().click(s.window(), 390, 141);
  EXPECT_TRUE(eventually([&] { return s.frames().drawn > before_click; }, 20s, kPoll));
}

// At the minimum size a refusal of 60 lines still leaves "OK" in the window, and Enter presses it.
TEST(PagesWindow, NoticeAtTheMinimumSizeKeepsOkAndTakesEnter) {
  SCENE(s, "notice-min");
  const auto [ox, oy] = s.origin();
  std::optional<std::array<int, 4>> ok, before;
  auto img = s.shot_when([&](const Image& i) {
    before = std::exchange(ok, find(i, kButton, ox, oy + 40, 540, 360, 14));
    return i.count(kNoticeRed, ox, oy + 40, 540, 360, 10) > 100 && ok && ok == before;
  });
  ASSERT_TRUE(img) << "no notice with an OK button in the window";
  EXPECT_LT((*ok)[3], oy + 400);
  s.keep("notice-minimum-size");
  s.x().run("xdotool windowfocus --sync " + s.window());
  s.x().hold_key(s.window(), "Return");
  EXPECT_TRUE(s.shot_when([&](const Image& i) {
    return i.count(kNoticeRed, ox, oy + 40, 540, 360, 10) == 0;
  })) << "Enter did not close the notice";
  s.keep("notice-closed-by-enter");
}

// At the minimum size the composer's hint is wrapped inside the input, all of it readable: its
// second line lies in the input's lower half.
TEST(PagesWindow, ComposerHintWrapsInsideTheInput) {
  SCENE(s, "hint-min");
  const auto [ox, oy] = s.origin();
  const Rgb field{29, 47, 73};  // the input's fill over the panel
  std::optional<std::array<int, 4>> input;
  auto img = s.shot_when([&](const Image& i) {
    input = find(i, field, ox + 220, oy + 250, 260, 120, 3);
    return input && (*input)[3] - (*input)[1] > 20;
  });
  ASSERT_TRUE(img) << "no composer input";
  const auto [x0, y0, x1, y1] = *input;
  const int mid = (y0 + y1) / 2;
  const Rgb hint{76, 94, 120};  // the dimmed text colour's glyphs over the input's fill
  EXPECT_GT(img->count(hint, x0, y0, x1 - x0, mid - y0, 14), 30) << "no first line";
  EXPECT_GT(img->count(hint, x0, mid, x1 - x0, y1 - mid, 14), 30) << "no second line";
  s.keep("composer-hint-minimum-size");
}

// While connecting and reconnecting the top bar says so and offers "disconnect".
TEST(PagesWindow, TopBarWhileConnectingAndReconnecting) {
  for (const auto& [scene, label] :
       {std::pair{"connecting", kConnecting}, std::pair{"reconnecting", kReconnecting}}) {
    SCOPED_TRACE(scene);
    SCENE(s, scene);
    const auto [ox, oy] = s.origin();
    auto img =
        s.shot_when([&](const Image& i) { return i.count(label, ox + 480, oy, 200, 34, 30) > 8; });
    ASSERT_TRUE(img);
    EXPECT_GT(img->count(kButton, ox + 300, oy, 380, 34, 8), 100) << "no disconnect button";
    EXPECT_EQ(img->count(kConnected, ox + 300, oy, 380, 34, 30), 0);
    s.keep(std::string("top-bar-") + scene);
  }
}

// After "✎" the bar says the message is edited and the next keystrokes go into the composer:
// typing "xyz" (X is the push-to-talk key) and Enter edit the message; the key never transmits.
TEST(PagesWindow, EditModeTakesTheKeysIntoTheComposer) {
  SCENE(s, "edit");
  ASSERT_TRUE(s.settled());
  s.keep("edit-bar");
  s.x().run("xdotool windowfocus --sync " + s.window() + " type --delay 80 xyz");
  s.x().hold_key(s.window(), "Return");
  ASSERT_TRUE(
      eventually([&] { return s.log().find("\nedit 30 ") != std::string::npos; }, 20s, kPoll))
      << s.log();
  const std::string log = s.log();
  const std::string edit = log.substr(log.find("\nedit 30 ") + 1);
  // Typed at the end of the old text.
  EXPECT_EQ(edit.substr(0, edit.find('\n')), "edit 30 message number 30xyz") << edit;
  EXPECT_EQ(log.find("ptt "), std::string::npos) << log;
}

// A click on someone's message, then typing without a click into the input, writes the reply.
TEST(PagesWindow, ClickOnAMessageThenTypingWritesTheReply) {
  SCENE(s, "reply-click");
  ASSERT_TRUE(s.settled());
  const auto [ox, oy] = s.origin();
  s.x().click(s.window(), 300, 90);  // the first message, alice's
  // The dark theme's selection colour (66, 150, 250) at 35 % over the panel's (15, 15, 15).
  ASSERT_TRUE(s.shot_when([&](const Image& i) {
    return i.count({33, 62, 97}, ox + 220, oy + 60, 460, 120, 4) > 800;
  })) << "the message did not become the reply target";
  s.x().run("xdotool windowfocus --sync " + s.window() + " type --delay 80 hallo");
  s.x().hold_key(s.window(), "Return");
  EXPECT_TRUE(
      eventually([&] { return s.log().find("\npost 1 hallo\n") != std::string::npos; }, 20s, kPoll))
      << s.log();
  s.keep("reply-after-click");
}

// Undelivered text put back into the composer while its input has the focus: the input takes
// it instead of keeping its own copy, so typing adds to it and Enter sends all of it.
TEST(PagesWindow, UndeliveredTextComesBackIntoTheFocusedComposer) {
  SCENE(s, "undelivered");
  ASSERT_TRUE(s.settled());
  s.keep("undelivered-restored");
  s.x().run("xdotool windowfocus --sync " + s.window() + " type --delay 80 xyz");
  s.x().hold_key(s.window(), "Return");
  ASSERT_TRUE(eventually([&] { return s.log().find("\npost ") != std::string::npos; }, 20s, kPoll))
      << s.log();
  const std::string log = s.log();
  const std::string post = log.substr(log.find("\npost ") + 1);
  EXPECT_EQ(post.substr(0, post.find('\n')), "post - zurückxyz") << log;
}

// The reconnect gave up with a post undelivered: after "OK", a new connection and a click on the
// channel, the text stands in the composer, whole, and Enter sends it with what was typed.
TEST(PagesWindow, UndeliveredTextComesBackAfterTheGiveUpAndANewConnection) {
  SCENE(s, "undelivered-give-up");
  ASSERT_TRUE(s.settled());
  s.keep("undelivered-give-up");
  s.x().run("xdotool windowfocus --sync " + s.window() + " type --delay 80 xyz");
  s.x().hold_key(s.window(), "Return");
  ASSERT_TRUE(eventually([&] { return s.log().find("\npost ") != std::string::npos; }, 20s, kPoll))
      << s.log();
  const std::string log = s.log();
  const std::string post = log.substr(log.find("\npost ") + 1);
  EXPECT_EQ(post.substr(0, post.find('\n')), "post - zurückxyz") << log;
}

// Undelivered text that came back and was then changed is the user's own text: once the
// connection ends no composer is shown, and the connect page says nothing of it.
TEST(PagesWindow, RestoredTextChangedThenDisconnectedLeavesTheStatusLine) {
  SCENE(s, "undelivered");
  ASSERT_TRUE(s.settled());
  ASSERT_TRUE(s.logged("status Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld"))
      << s.log();
  s.x().run("xdotool windowfocus --sync " + s.window() + " type --delay 80 xyz");
  s.x().click(s.window(), 548, 16);  // "disconnect"
  const auto [ox, oy] = s.origin();
  auto img =
      s.shot_when([&](const Image& i) { return i.count(kOffline, ox + 540, oy, 140, 40, 30) > 8; });
  ASSERT_TRUE(img) << s.log();
  s.keep("undelivered-changed-then-disconnected");
  // The changed text is kept for the next connection, and named as such.
  const std::string log = s.log();
  const std::string last = log.substr(log.rfind("\nstatus ") + 1);
  EXPECT_EQ(last.substr(0, last.find('\n')), "status Entwurf: zurückxyz") << log;
}

// "ok" answered, then "ok" again into an outage: after the reconnect the history's one "ok" is
// the first, so the second stands in the composer, the status says so, and Enter posts it.
TEST(PagesWindow, OkTwiceTheSecondStandsInTheComposer) {
  SCENE(s, "ok-twice");
  ASSERT_TRUE(s.settled());
  ASSERT_TRUE(s.logged("status Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld"))
      << s.log();
  s.keep("ok-twice");
  s.x().hold_key(s.window(), "Return");
  const auto posts = [&] {
    const std::string log = s.log();
    int n = 0;
    for (std::size_t at = log.find("\npost - ok\n"); at != std::string::npos;
         at = log.find("\npost - ok\n", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return posts() == 3; }, 20s, kPoll)) << s.log();
  s.keep("ok-twice-sent");
}

// A kept body that cannot come back is named above the composer of the text channel on screen;
// a click on it puts it into the composer, whole, and Enter posts it there.
TEST(PagesWindow, AClickBringsAKeptBodyIntoTheComposer) {
  SCENE(s, "kept-elsewhere");
  ASSERT_TRUE(s.settled());
  const auto [ox, oy] = s.origin();
  // The kept line is the topmost button in the channel view's lower half.
  std::optional<int> bar_y;
  auto img = s.shot_when([&](const Image& i) {
    for (int y = 260; y < 480 && !bar_y; ++y) {
      if (i.count(kButton, ox + 230, oy + y, 200, 1, 8) > 100) bar_y = y;
    }
    return bar_y.has_value();
  });
  ASSERT_TRUE(img) << s.log();
  s.keep("kept-elsewhere");
  s.x().click(s.window(), 300, *bar_y + 8);
  // Taken: the line is gone, and the text stands in the composer.
  ASSERT_TRUE(s.shot_when([&](const Image& i) {
    return i.count(kButton, ox + 230, oy + *bar_y, 200, 1, 8) < 20;
  })) << s.log();
  s.keep("kept-elsewhere-in-composer");
  s.x().hold_key(s.window(), "Return");
  ASSERT_TRUE(eventually(
      [&] {
        return s.log().find("\npost - verloren am alten Ort\n", s.log().find("\npost ") + 1) !=
               std::string::npos;
      },
      20s, kPoll))
      << s.log();
  s.keep("kept-elsewhere-taken");
}

TEST(PagesWindow, ReplyTargetIsHighlighted) {
  SCENE(s, "reply-target");
  const auto [ox, oy] = s.origin();
  // The dark theme's selection colour (66, 150, 250) at 35 % over the panel's (15, 15, 15).
  auto img = s.shot_when([&](const Image& i) {
    return i.count({33, 62, 97}, ox + 220, oy + 60, 460, 360, 4) > 800;
  });
  ASSERT_TRUE(img) << "no highlighted message";
  s.keep("reply-target");
}

// A 200-character name takes at most 40 % of the bottom bar: "⚙" stays in the window.
TEST(PagesWindow, LongNameKeepsTheSettingsButton) {
  SCENE(s, "long-name");
  const auto [ox, oy] = s.origin();
  auto img =
      s.shot_when([&](const Image& i) { return i.count(kButton, ox, oy + 486, 680, 34, 8) > 100; });
  ASSERT_TRUE(img) << "no settings button in the bottom bar";
  s.keep("bottom-bar-long-name");
}

}  // namespace
}  // namespace vl::ui::test
