// The hotkey service and the engine's hotkey flows against a real X server (Xvfb), with keys
// injected through XTest.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <optional>
#include <thread>

#include "support/fakes.hpp"
#include "vl/engine/hotkey.hpp"
#include "vl/engine/key_names.hpp"
#include "vl/engine/x11_guard.hpp"
#include "vl/testing/xvfb.hpp"

// Last: Xlib's macros (None, Status, Bool) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef None

namespace vl::engine {
namespace {

// Xlib's text for the refused grab; stderr and both engine events must carry it word for word.
const char* const kBusy = "BadAccess (attempt to access private resource denied)";

// One X server serves the whole suite, while each test gets its own injecting connection, separate
// from the service's, so keys reach the service through the server as real ones would.
class X11Hotkey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = vl::test::Xvfb::start(640, 480);
    if (server_) server_->use_in_this_process();
    // Xlib's default error handler exits the process, so without this the refused grab below would
    // end the test run.
    install_x11_error_handler();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "Xvfb is not available";
    injector_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(injector_, nullptr);
  }
  void TearDown() override {
    // The sink may still lead to the harness of the test that just ended; emptying it keeps later
    // errors away from there.
    set_x11_error_sink(std::nullopt);
    // TearDown also runs after a skipped SetUp, when no connection was opened.
    if (injector_ != nullptr) XCloseDisplay(injector_);
  }

  void key(std::uint16_t evdev, bool down) {
    XTestFakeKeyEvent(injector_, x_keycode(evdev), down ? True : False, CurrentTime);
    // Xlib buffers requests; the sync returns only once the server has handled the fake key, so a
    // later step cannot overtake it.
    XSync(injector_, False);
  }
  void tap(std::uint16_t evdev) {
    key(evdev, true);
    key(evdev, false);
  }

  // Waits until the service has queued `count` events, at most `limit`; a count beyond what is
  // expected shows that nothing more arrives within the limit.
  static std::vector<HotkeyEvent> take(HotkeyService& service, std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::vector<HotkeyEvent> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    // Ends at whichever comes first, the count or the deadline, so a short result means a timeout
    // and the caller's comparison shows which events are missing.
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      if (auto e = service.try_next_event()) {
        got.push_back(*e);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return got;
  }

  static std::optional<vl::test::Xvfb> server_;
  Display* injector_ = nullptr;
};

std::optional<vl::test::Xvfb> X11Hotkey::server_;

TEST_F(X11Hotkey, PressAndReleaseReachTheQueue) {
  auto service = create_x11_hotkey_service();
  ASSERT_TRUE(service) << service.error();
  const HotKey backslash{0, KEY_BACKSLASH};
  ASSERT_TRUE((*service)->register_key(backslash));
  tap(KEY_BACKSLASH);
  EXPECT_EQ(take(**service, 2),
            (std::vector<HotkeyEvent>{{backslash.id(), true}, {backslash.id(), false}}));
  // Other keys are not grabbed.
  tap(KEY_A);
  ASSERT_TRUE((*service)->unregister_key(backslash));
  tap(KEY_BACKSLASH);
  // One wait covers both taps: A, pressed while backslash was still grabbed, and backslash,
  // pressed after its release.
  EXPECT_TRUE(take(**service, 1, std::chrono::milliseconds(300)).empty());
}

TEST_F(X11Hotkey, WorksWhateverTheLockKeys) {
  struct Case {
    const char* label;
    std::vector<std::uint16_t> locks;  // tapped on before the key and off after it
  };
  const std::vector<Case> cases = {
      {"NumLock", {KEY_NUMLOCK}},
      {"CapsLock", {KEY_CAPSLOCK}},
      {"both", {KEY_NUMLOCK, KEY_CAPSLOCK}},
  };
  auto service = create_x11_hotkey_service();
  ASSERT_TRUE(service) << service.error();
  const HotKey f5{0, KEY_F5};
  ASSERT_TRUE((*service)->register_key(f5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A lock that is on adds its modifier bit to every key press, and an X grab matches only the
    // exact modifiers it was made with, so a single grab with none would miss F5 here.
    for (auto lock : c.locks) tap(lock);
    tap(KEY_F5);
    // The second tap switches each lock off again, so the next case starts with only its own locks
    // on.
    for (auto lock : c.locks) tap(lock);
    EXPECT_EQ(take(**service, 2), (std::vector<HotkeyEvent>{{f5.id(), true}, {f5.id(), false}}));
  }
}

TEST_F(X11Hotkey, HeldKeyGivesOnePressAndOneRelease) {
  auto service = create_x11_hotkey_service();
  ASSERT_TRUE(service) << service.error();
  const HotKey q{0, KEY_Q};
  ASSERT_TRUE((*service)->register_key(q));
  key(KEY_Q, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the auto-repeat delay
  key(KEY_Q, false);
  auto got = take(**service, 2);
  // The first take stops at two events, so a repeat would leave others queued; a sequence such as
  // press, release, press shows its third event here and fails the comparison.
  auto more = take(**service, 1, std::chrono::milliseconds(300));  // chatter would show here
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got, (std::vector<HotkeyEvent>{{q.id(), true}, {q.id(), false}}));
}

TEST_F(X11Hotkey, GrabHeldByAnotherClientIsRefused) {
  Display* other = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, x_keycode(KEY_BACKSLASH), 0, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  // The grab must be in force at the server before the service asks for the same key, or the
  // service could win it.
  XSync(other, False);

  test::StateHarness h;
  h.state.world.hotkey_service = create_x11_hotkey_service;
  h.state.settings.global_hotkey_enabled = true;
  set_x11_error_sink(h.x11);
  ::testing::internal::CaptureStderr();
  h.run(start_hotkey(h.state));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The match stops at 0x because the resource id is the server's to choose.
  EXPECT_NE(err.find("voice-lumna: X11 error swallowed — code=10 request=33 resource=0x"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(kBusy), std::string::npos) << err;
  const auto events = h.drain_events();
  // Exactly two events, in this order: the lasting state first, then the notice. The key named is
  // the harness's default, since this test sets none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], EngineEvent(ev::HotkeyUnavailable{
                           "Backslash", std::string("Taste wird vom System belegt (") + kBusy +
                                            ") — globaler Hotkey nicht aktiv"}));
  EXPECT_EQ(events[1], EngineEvent(ev::HotkeyNotice{std::string("Taste belegt: ") + kBusy}));
  EXPECT_FALSE(h.state.hotkey);
  XCloseDisplay(other);
}

TEST_F(X11Hotkey, KeySetsAndClearsPushToTalk) {
  test::StateHarness h;
  h.state.world.hotkey_service = create_x11_hotkey_service;
  h.state.settings.global_hotkey_enabled = true;
  set_x11_error_sink(h.x11);
  h.run(start_hotkey(h.state));
  ASSERT_TRUE(h.state.hotkey);
  auto drain_until = [&](bool want) {
    // Key events arrive some time after the injection, so this polls up to 5000 times with 1 ms
    // sleeps. It returns the flag itself, so a timeout yields the unwanted value and fails the
    // expectation.
    for (int i = 0; i < 5000 && h.state.capture->ptt_pressed != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      drain_hotkey_events(h.state, h.clock.now);
    }
    return h.state.capture->ptt_pressed.load();
  };
  // Press and release are injected apart, since a tap could set and clear the flag within one
  // drain and the pressed state would go unseen.
  key(KEY_BACKSLASH, true);
  EXPECT_TRUE(drain_until(true));
  key(KEY_BACKSLASH, false);
  EXPECT_FALSE(drain_until(false));
  // Released with the state: the key is free for another client again.
  h.state.hotkey.reset();
  test::StateHarness h2;
  h2.state.world.hotkey_service = create_x11_hotkey_service;
  h2.state.settings.global_hotkey_enabled = true;
  set_x11_error_sink(h2.x11);
  h2.run(start_hotkey(h2.state));
  // Had the first grab survived the reset, this start would be refused as in
  // GrabHeldByAnotherClientIsRefused and leave the hotkey empty.
  EXPECT_TRUE(h2.state.hotkey);
}

}  // namespace
}  // namespace vl::engine
