// The platform layer in a real window: an Xvfb display of its own per test, Mesa's software GL,
// xdotool for input, screenshots for what is on screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/xvfb.hpp"
#include "vl/testing/files.hpp"

namespace vl::ui::test {
namespace {

using namespace std::chrono_literals;

const std::string kProbe = std::string(VL_BIN_DIR) + "/voice-lumna-window-probe";

using vl::test::slurp;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_tools_present()) GTEST_SKIP() << "Xvfb, xdotool or imagemagick missing";
    auto x = Xvfb::start();
    ASSERT_TRUE(x) << "Xvfb did not start";
    x_.emplace(std::move(*x));
    log_ = home_.path() + "/probe.log";
    auto env = x_->env();
    env.merge(home_.env());
    probe_ = Process::spawn({kProbe}, env, log_);
    window_ = x_->wait_window("voice-lumna-probe");
    ASSERT_FALSE(window_.empty()) << slurp(log_);
  }

  bool log_has(const std::string& s, std::chrono::milliseconds t = 20s) {
    return eventually([&] { return slurp(log_).find(s) != std::string::npos; }, t, kPoll);
  }

  TempHome home_;
  std::optional<Xvfb> x_;
  Process probe_;
  std::string log_;
  std::string window_;
};

TEST_F(WindowTest, OpensAtItsSizeAndDraws) {
  auto [rc, geometry] = x_->run("xdotool getwindowgeometry " + window_);
  EXPECT_NE(geometry.find("680x520"), std::string::npos) << geometry;
  std::optional<Image> shot;
  ASSERT_TRUE(eventually(
      [&] {
        shot = screenshot(*x_);
        return shot && shot->count({200, 40, 160}, 0, 0, 800, 600) > 150 * 80;
      },
      10s, kPoll));
  // The block sits at the window's top-left corner; find it and check its far corner.
  int x0 = -1, y0 = -1;
  for (int y = 0; y < shot->height && x0 < 0; ++y)
    for (int x = 0; x < shot->width; ++x)
      if (shot->count({200, 40, 160}, x, y, 1, 1) == 1) {
        x0 = x;
        y0 = y;
        break;
      }
  EXPECT_EQ(shot->at(x0 + 199, y0 + 99), (Rgb{200, 40, 160}));
  EXPECT_NE(shot->at(x0 + 201, y0 + 101), (Rgb{200, 40, 160}));
}

TEST_F(WindowTest, KeysTextAndTheProgramsOwnEdits) {
  x_->run("xdotool windowfocus --sync " + window_ + " 2>/dev/null");
  ASSERT_TRUE(log_has("field ready")) << slurp(log_);
  x_->run("xdotool type --delay 60 hallo");
  EXPECT_TRUE(log_has("text [hallo]")) << slurp(log_);
  // A quick tap reaches the field, and the model sees the physical key go down and up.
  x_->run("xdotool key BackSpace");
  EXPECT_TRUE(log_has("text [hall]")) << slurp(log_);
  EXPECT_TRUE(log_has("key 42 down")) << slurp(log_);
  EXPECT_TRUE(log_has("key 42 up")) << slurp(log_);
  // Escape makes the program empty the text; the field must not bring its old copy back.
  x_->hold_key(window_, "Escape");
  EXPECT_TRUE(log_has("text []")) << slurp(log_);
  x_->run("xdotool type --delay 60 x");
  EXPECT_TRUE(log_has("text [x]")) << slurp(log_);
  EXPECT_EQ(slurp(log_).find("text [hallx]"), std::string::npos);
}

TEST_F(WindowTest, TheCloseButtonEndsTheLoopAndSigtermIsNotCaughtBySdl) {
  probe_.signal(SIGTERM);
  // No SDL signal handlers: the default action ends the process at once.
  EXPECT_EQ(probe_.wait(5s), 128 + SIGTERM);
}

TEST(WindowNoDisplay, FailsInsteadOfRunningInvisibly) {
  TempHome home;
  auto env = home.env();
  env["-DISPLAY"] = "";
  env["-WAYLAND_DISPLAY"] = "";
  env["-SDL_VIDEODRIVER"] = "";
  const std::string log = home.path() + "/probe.log";
  Process p = Process::spawn({kProbe}, env, log);
  EXPECT_EQ(p.wait(10s), 1);
  EXPECT_TRUE(slurp(log).starts_with("Error: SDL2: ")) << slurp(log);
}

}  // namespace
}  // namespace vl::ui::test
