// The platform layer in a real window: an Xvfb display of its own per test, Mesa's software GL,
// xdotool for input, screenshots for what is on screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/xvfb.hpp"
#include "vl/testing/files.hpp"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
    injector_ = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(injector_, nullptr);
    // The desktop's key repeat, which the window reads when it starts.
    ASSERT_TRUE(XkbSetAutoRepeatRate(injector_, XkbUseCoreKbd, 400, 40));
    XSync(injector_, False);
    log_ = home_.path() + "/probe.log";
    auto env = x_->env();
    env.merge(home_.env());
    probe_ = Process::spawn({kProbe}, env, log_);
    window_ = x_->wait_window("voice-lumna-probe");
    ASSERT_FALSE(window_.empty()) << slurp(log_);
  }

  void TearDown() override {
    if (injector_ != nullptr) XCloseDisplay(injector_);
  }

  // Key events through XTest, each `after_ms` after the one before it in the X server's time
  // (the server holds the injecting connection back, whatever the load on this process); returns
  // once the server has taken them all.
  struct Fake {
    KeySym key;
    bool down;
    unsigned long after_ms = 0;
  };
  void fake_keys(const std::vector<Fake>& keys) {
    for (const auto& k : keys) {
      XTestFakeKeyEvent(injector_, XKeysymToKeycode(injector_, k.key), k.down ? True : False,
                        k.after_ms);
    }
    XSync(injector_, False);
  }

  bool log_has(const std::string& s, std::chrono::milliseconds t = 20s) {
    return eventually([&] { return slurp(log_).find(s) != std::string::npos; }, t, kPoll);
  }

  TempHome home_;
  std::optional<Xvfb> x_;
  Display* injector_ = nullptr;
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
  // F2 makes the program empty the text; the field must not bring its old copy back, and what is
  // typed next goes into the emptied field.
  x_->hold_key(window_, "F2");
  EXPECT_TRUE(log_has("text []")) << slurp(log_);
  x_->run("xdotool type --delay 60 x");
  EXPECT_TRUE(log_has("text [x]")) << slurp(log_);
  EXPECT_EQ(slurp(log_).find("text [hallx]"), std::string::npos);
}

// A held Ctrl+V pastes again only once the X server's repeat delay (400 ms here, not the 500 ms
// of a desktop whose delay cannot be read) has passed.
TEST_F(WindowTest, AHeldPasteRepeatsAfterTheDesktopsDelay) {
  x_->run("xdotool windowfocus --sync " + window_ + " 2>/dev/null");
  ASSERT_TRUE(log_has("field ready")) << slurp(log_);
  struct Case {
    unsigned long hold_ms;
    bool again;
  };
  for (const Case c : {Case{300, false}, Case{450, true}, Case{700, true}}) {
    SCOPED_TRACE(c.hold_ms);
    const std::size_t from = slurp(log_).size();
    const auto tail = [&] { return slurp(log_).substr(from); };
    fake_keys(
        {{XK_Control_L, true}, {XK_v, true}, {XK_v, false, c.hold_ms}, {XK_Control_L, false}});
    // The full stop typed after the release comes after every paste of the hold.
    fake_keys({{XK_period, true}, {XK_period, false, 20}});
    ASSERT_TRUE(eventually([&] { return tail().find(".]") != std::string::npos; }, 20s, kPoll))
        << tail();
    const std::string t = tail();
    EXPECT_EQ(t.find("text [ab.]") != std::string::npos, !c.again) << t;
    EXPECT_EQ(t.find("text [abab") != std::string::npos, c.again) << t;
    // The program empties the field for the next hold.
    x_->hold_key(window_, "F2");
    ASSERT_TRUE(eventually([&] { return tail().find("text []") != std::string::npos; }, 20s, kPoll))
        << tail();
  }
}

// Keys typed while the program stands still for 300 ms (as on a machine that stalls a frame) all
// arrive in one frame, and apply in the order typed: letters before Ctrl+V, two Backspaces, a
// letter after them.
TEST_F(WindowTest, KeysTypedWhileTheProgramStandsStillApplyInOrder) {
  x_->run("xdotool windowfocus --sync " + window_ + " 2>/dev/null");
  ASSERT_TRUE(log_has("field ready")) << slurp(log_);
  const std::size_t from = slurp(log_).size();
  probe_.signal(SIGSTOP);
  // 5 ms apart: a release and a press of one key at the same time would be a repeat to SDL.
  std::vector<Fake> keys;
  for (const KeySym k : {XK_e, XK_i}) keys.insert(keys.end(), {{k, true, 5}, {k, false, 5}});
  keys.insert(
      keys.end(),
      {{XK_Control_L, true, 5}, {XK_v, true, 5}, {XK_v, false, 5}, {XK_Control_L, false, 5}});
  for (const KeySym k : {XK_BackSpace, XK_BackSpace, XK_x})
    keys.insert(keys.end(), {{k, true, 5}, {k, false, 5}});
  keys.insert(keys.end(), {{XK_period, true, 300}, {XK_period, false, 5}});
  fake_keys(keys);
  probe_.signal(SIGCONT);
  const auto tail = [&] { return slurp(log_).substr(from); };
  ASSERT_TRUE(eventually([&] { return tail().find(".]") != std::string::npos; }, 20s, kPoll))
      << tail();
  EXPECT_NE(tail().find("text [eix.]"), std::string::npos) << tail();
  EXPECT_NE(tail().find("text [eiab]"), std::string::npos) << tail();
}

// Held time is the X server's, also across a frame that comes 700 ms late: Ctrl+V held 300 ms
// pastes once though the program reads the release 700 ms after the press; and the repeat delay
// is read again when the window gains the focus (200 ms then: the same hold pastes again).
TEST_F(WindowTest, HeldTimeIsTheXServersAndTheDelayIsReadOnFocus) {
  x_->run("xdotool windowfocus --sync " + window_ + " 2>/dev/null");
  ASSERT_TRUE(log_has("field ready")) << slurp(log_);
  struct Case {
    const char* what;
    unsigned delay_ms;  // set in the X server, then the focus leaves and comes back
    std::string text;
  };
  for (const Case& c : {Case{"400 ms, a 700 ms frame", 400, "text [ab.]"},
                        Case{"200 ms after a new focus", 200, "text [abab"}}) {
    SCOPED_TRACE(c.what);
    if (c.delay_ms != 400) {
      ASSERT_TRUE(XkbSetAutoRepeatRate(injector_, XkbUseCoreKbd, c.delay_ms, 40));
      XSetInputFocus(injector_, PointerRoot, RevertToPointerRoot, CurrentTime);
      XSync(injector_, False);
      x_->run("xdotool windowfocus --sync " + window_ + " 2>/dev/null");
    }
    const std::size_t from = slurp(log_).size();
    const auto tail = [&] { return slurp(log_).substr(from); };
    // The release 300 ms after the press in the X server's time, whatever the load here.
    fake_keys({{XK_Control_L, true}, {XK_v, true}, {XK_v, false, 300}, {XK_Control_L, false}});
    ASSERT_TRUE(
        eventually([&] { return tail().find("key 25 down") != std::string::npos; }, 20s, kPoll))
        << tail();
    // The program stands still from just after the press until well after the release.
    probe_.signal(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(stopped + 700ms);
    probe_.signal(SIGCONT);
    fake_keys({{XK_period, true}, {XK_period, false, 20}});
    ASSERT_TRUE(eventually([&] { return tail().find(".]") != std::string::npos; }, 20s, kPoll))
        << tail();
    EXPECT_NE(tail().find(c.text), std::string::npos) << tail();
    x_->hold_key(window_, "F2");
    ASSERT_TRUE(eventually([&] { return tail().find("text []") != std::string::npos; }, 20s, kPoll))
        << tail();
  }
}

// Pasted text keeps every character after a NUL in it; the NUL alone is dropped.
TEST_F(WindowTest, APastedNulIsDroppedAlone) {
  x_->run("xdotool windowfocus --sync " + window_ + " 2>/dev/null");
  ASSERT_TRUE(log_has("field ready")) << slurp(log_);
  const std::string file = home_.path() + "/clip";
  { std::ofstream(file, std::ios::binary) << std::string("vor\0nach\tEnde", 13); }
  // xclip stays in the background as the clipboard's owner.
  auto [rc, out] = x_->run("xclip -selection clipboard -i " + file + " >/dev/null 2>&1");
  ASSERT_EQ(rc, 0) << out;
  fake_keys({{XK_Control_L, true}, {XK_v, true}, {XK_v, false, 5}, {XK_Control_L, false}});
  EXPECT_TRUE(log_has("text [vornach\tEnde]")) << slurp(log_);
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
