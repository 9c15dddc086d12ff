// The pages in a real window under Xvfb, over a model the test feeds: colours checked at the
// places the pages put them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/xvfb.hpp"

namespace vl::ui::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFixture = std::string(VL_BIN_DIR) + "/voice-lumna-ui-fixture";
const std::string kProbe = std::string(VL_BIN_DIR) + "/voice-lumna-window-probe";

// Colours the pages use.
constexpr Rgb kOffline{255, 128, 128}, kConnected{144, 238, 144};
constexpr Rgb kOnline{59, 165, 90}, kAfk{229, 183, 46}, kDnd{207, 77, 77};
constexpr Rgb kBarBack{38, 38, 38}, kBarGreen{79, 181, 110}, kMarker{255, 204, 51};
constexpr Rgb kNoticeRed{229, 107, 107};

class Scene {
 public:
  explicit Scene(const std::string& name) {
    auto x = Xvfb::start();
    if (!x) return;
    x_.emplace(std::move(*x));
    auto env = x_->env();
    env.merge(home_.env());
    log_ = home_.path() + "/fixture.log";
    proc_ = Process::spawn({kFixture, name}, env, log_);
    window_ = x_->wait_window("voice-lumna");
  }
  bool ok() const { return x_ && !window_.empty(); }
  // The window's top-left corner on the screen.
  std::pair<int, int> origin() const {
    auto [rc, out] = x_->run("xdotool getwindowgeometry --shell " + window_);
    int x = 0, y = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("X=")) x = std::stoi(line.substr(2));
      if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
    }
    return {x, y};
  }
  // A screenshot once `pred` holds on one (the first frames may not be drawn yet).
  std::optional<Image> shot_when(const std::function<bool(const Image&)>& pred) {
    std::optional<Image> img;
    const bool held = eventually(
        [&] {
          img = x_->screenshot();
          return img && pred(*img);
        },
        20s);
    return held ? img : std::nullopt;
  }
  const Xvfb& x() const { return *x_; }
  const std::string& window() const { return window_; }
  // The fixture's last report: frames updated and frames painted so far.
  std::pair<long, long> frames() const {
    std::ifstream f(log_);
    std::string line;
    std::pair<long, long> n{-1, -1};
    while (std::getline(f, line)) {
      long updated = 0, drawn = 0;
      if (std::sscanf(line.c_str(), "frames %ld drawn %ld", &updated, &drawn) == 2) {
        n = {updated, drawn};
      }
    }
    return n;
  }

 private:
  TempHome home_;
  std::optional<Xvfb> x_;
  Process proc_;
  std::string log_;
  std::string window_;
};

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
  std::optional<std::array<int, 4>> ok;
  auto img = s.shot_when([&](const Image& i) {
    ok = find(i, button, ox, oy + 60, 680, 440, 14);
    return i.count(kNoticeRed, ox, oy + 60, 680, 440, 10) > 100 && ok;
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
        const bool settled = last.first >= 0 && now.first > last.first && now.second == last.second;
        last = now;
        return settled;
      },
      20s));
  const long painted = last.second;
  const long updated0 = s.frames().first;
  ASSERT_TRUE(eventually([&] { return s.frames().first >= updated0 + 30; }, 20s));
  EXPECT_EQ(s.frames().second, painted) << "an unchanged frame was painted";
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
  const long before_click = s.frames().second;
  s.x().click(s.window(), 390, 141);
  EXPECT_TRUE(eventually([&] { return s.frames().second > before_click; }, 20s));
}

}  // namespace
}  // namespace vl::ui::testing
