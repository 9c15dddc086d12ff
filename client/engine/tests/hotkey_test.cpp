/*
 * Checks how the global push-to-talk hotkey is registered at start-up, moved to another key,
 * switched off and on, and read. Each test drives the engine's coroutines through a harness with a
 * fake hotkey service, a channel of X11 error reports and a settable clock, then compares the
 * emitted events, the service's call list, the held registration and the log lines. An X11 refusal
 * doesn't come back from the register call but through the error channel, so many tests send a
 * report while the registration is in progress. Order matters throughout: events, calls and log
 * lines are compared as sequences.
 */
#include "vl/engine/hotkey.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>

#include "support/fakes.hpp"
#include "support/reports.hpp"
#include "vl/engine/format.hpp"
#include "vl/runtime/log.hpp"

namespace vl::engine {
namespace {

using test::engine_lines;
using test::StateHarness;

// Appears both in the simulated error reports and in the expected event and log texts, so these
// tests also prove that the report's text is passed on unchanged.
const std::string kBusy = "BadAccess (attempt to access private resource denied)";

// Turns events into strings, so a failed comparison prints readable text and the order of the
// events is compared too.
std::vector<std::string> texts(const std::vector<EngineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(textual(e));
  return out;
}

// Lets a test write a braced list of different event types: each converts to EngineEvent, and the
// explicit vector then selects the overload above instead of calling this one again.
std::vector<std::string> texts(std::initializer_list<EngineEvent> events) {
  return texts(std::vector<EngineEvent>(events));
}

// The last number of the report, the request, decides. Code 10 and code 2 both count with request
// 33, while the same code 10 with request 2 doesn't.
TEST(Hotkey, OnlyErrorsOnTheGrabRequestRefuseIt) {
  EXPECT_TRUE(counts_as_grab_refusal({"x", 10, 33}));
  EXPECT_TRUE(counts_as_grab_refusal({"x", 2, 33}));
  EXPECT_FALSE(counts_as_grab_refusal({"x", 10, 2}));  // a BadAccess of another request
  EXPECT_FALSE(counts_as_grab_refusal({"x", 3, 20}));
}

// Runs start_hotkey once per row with a fresh harness, from switched off through refused to
// unknown key. When the hotkey is off, impossible under Wayland or registered, PttKeyBound is
// still sent; when registration fails or is refused, HotkeyUnavailable and a notice come instead.
TEST(Hotkey, StartUpFlows) {
  using Report = std::optional<X11ErrorReport>;
  // One start-up situation: the fields down to answer are the input, the rest is what must be seen
  // afterwards. Rows are initialised by position, so a new field has to go in at the same place in
  // each row.
  struct Case {
    std::string name;
    bool enabled;
    bool wayland;
    std::string key = "Backslash";
    // Failure to create the service at all. The call list then stays empty, whereas a failing
    // register call still leaves its "register 43" entry.
    std::optional<std::string> init_error;
    // Makes the register call itself fail, unlike answer, which lets the call succeed and delivers
    // the refusal afterwards through the error channel.
    std::optional<std::string> refuse;
    Report pending;  // waiting before the registration
    Report answer;   // arrives within the 80 ms
    std::vector<EngineEvent> events;
    // Whether the state still holds a hotkey at the end. A refusal through the channel leaves
    // none, although the register call had succeeded.
    bool registered;
    std::vector<std::string> calls;
    std::vector<std::string> logs;  // the engine's lines, "LEVEL message key=value ..."
  };
  // Also expected in the rows where the refusal comes later: registration is logged as soon as the
  // call succeeds, so the warning follows this line and doesn't replace it.
  const std::string registered = "INFO global hotkey registered key=Backslash";
  // The start-up wording, which ends here. After a rebind the same refusal carries a further
  // sentence about push-to-talk in the focused window.
  const std::string start_refused =
      "Taste wird vom System belegt (" + kBusy + ") — globaler Hotkey nicht aktiv";
  const std::vector<Case> cases = {
      {"off",
       false,
       false,
       "Backslash",
       {},
       {},
       {},
       {},
       {ev::HotkeyNotice{"Globaler Hotkey deaktiviert (in den Einstellungen aktivieren)"},
        ev::PttKeyBound{"Backslash"}},
       false,
       {},
       {}},
      {"off on wayland",
       false,
       true,
       "Backslash",
       {},
       {},
       {},
       {},
       {ev::HotkeyNotice{"Globaler Hotkey deaktiviert (in den Einstellungen aktivieren)"},
        ev::PttKeyBound{"Backslash"}},
       false,
       {},
       {}},
      {"wayland",
       true,
       true,
       "Backslash",
       {},
       {},
       {},
       {},
       {ev::HotkeyNotice{"Wayland-Session erkannt — globale Tasten nicht möglich"},
        ev::PttKeyBound{"Backslash"}},
       false,
       {},
       {}},
      {"registered",
       true,
       false,
       "Backslash",
       {},
       {},
       {},
       {},
       {ev::PttKeyBound{"Backslash"}},
       true,
       {"register 43"},
       {registered}},
      {"stale refusal discarded",
       true,
       false,
       "Backslash",
       {},
       {},
       X11ErrorReport{kBusy, 10, 33},
       {},
       {ev::PttKeyBound{"Backslash"}},
       true,
       {"register 43"},
       {registered}},
      {"refused within 80 ms",
       true,
       false,
       "Backslash",
       {},
       {},
       {},
       X11ErrorReport{kBusy, 10, 33},
       {ev::HotkeyUnavailable{"Backslash", start_refused},
        ev::HotkeyNotice{"Taste belegt: " + kBusy}},
       false,
       {"register 43", "unregister 43"},
       {registered, "WARN global hotkey async-rejected key=Backslash report.text=" + kBusy}},
      {"other error on the grab request",
       true,
       false,
       "Backslash",
       {},
       {},
       {},
       X11ErrorReport{"BadValue", 2, 33},
       {ev::HotkeyUnavailable{
            "Backslash", "Taste wird vom System belegt (BadValue) — globaler Hotkey nicht aktiv"},
        ev::HotkeyNotice{"Taste belegt: BadValue"}},
       false,
       {"register 43", "unregister 43"},
       {registered, "WARN global hotkey async-rejected key=Backslash report.text=BadValue"}},
      {"BadAccess of another request",
       true,
       false,
       "Backslash",
       {},
       {},
       {},
       X11ErrorReport{kBusy, 10, 2},
       {ev::PttKeyBound{"Backslash"}},
       true,
       {"register 43"},
       {registered}},
      {"register fails",
       true,
       false,
       "Backslash",
       {},
       std::string("no grab"),
       {},
       {},
       {ev::HotkeyUnavailable{"Backslash", "register: no grab"},
        ev::HotkeyNotice{"Hotkey-Registrierung fehlgeschlagen"}},
       false,
       {"register 43"},
       {"WARN global hotkey registration failed key=Backslash err=register: no grab"}},
      {"no service",
       true,
       false,
       "Backslash",
       std::string("cannot open display"),
       {},
       {},
       {},
       {ev::HotkeyUnavailable{"Backslash", "manager init: cannot open display"},
        ev::HotkeyNotice{"Hotkey-Registrierung fehlgeschlagen"}},
       false,
       {},
       {"WARN global hotkey registration failed key=Backslash err=manager init: cannot open "
        "display"}},
      {"unknown key",
       true,
       false,
       "NoSuchKey",
       {},
       {},
       {},
       {},
       {ev::HotkeyUnavailable{"NoSuchKey", "unknown key code 'NoSuchKey': not a known key name"},
        ev::HotkeyNotice{"Hotkey-Registrierung fehlgeschlagen"}},
       false,
       {},
       {"WARN global hotkey registration failed key=NoSuchKey err=unknown key code 'NoSuchKey': "
        "not a known key name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateHarness h;
    h.state.settings.global_hotkey_enabled = c.enabled;
    h.state.wayland = c.wayland;
    h.state.settings.ptt_key = c.key;
    h.service_init_error = c.init_error;
    h.service->refuse = c.refuse;
    // Queued before the start, so it can't belong to this registration. If start_hotkey didn't
    // empty the channel first, the row with the stale refusal would end in "unregister 43" and
    // without a hotkey.
    if (c.pending) {
      ASSERT_TRUE(h.x11.send(*c.pending));
    }
    // Sent from inside the register call, which puts the report after the emptying of old ones and
    // ahead of the check that follows the grab. The lambda refers to h and c, which both outlive
    // the run.
    if (c.answer) h.service->on_register = [&](HotKey) { (void)h.x11.send(*c.answer); };
    log::Capture logs;
    h.run(start_hotkey(h.state));
    EXPECT_EQ(texts(h.drain_events()), texts(c.events));
    EXPECT_EQ(h.state.hotkey.has_value(), c.registered);
    EXPECT_EQ(h.service->calls(), c.calls);
    // Reports must be used up even when they don't count as a refusal: the BadAccess of request 2
    // is read and ignored, not left for a later registration to find.
    EXPECT_EQ(h.x11_pending(), 0u);
    EXPECT_EQ(engine_lines(logs), c.logs);
  }
}

// Looks at the record's separate fields, which the rendered lines in the table above show only
// joined together.
TEST(Hotkey, StartUpRefusalIsLogged) {
  StateHarness h;
  h.state.settings.global_hotkey_enabled = true;
  h.service->on_register = [&](HotKey) { (void)h.x11.send(X11ErrorReport{kBusy, 10, 33}); };
  log::Capture logs;
  h.run(start_hotkey(h.state));
  // Without this flag the test would pass when no such record was written, since the checks inside
  // the loop would not run.
  bool found = false;
  for (const auto& r : logs.records()) {
    if (r.message == "global hotkey async-rejected") {
      found = true;
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.field("key"), "Backslash");
      EXPECT_EQ(r.field("report.text"), kBusy);
    }
  }
  EXPECT_TRUE(found);
}

// Starts each test with Backslash registered and the start-up events drained. The service's call
// list is not cleared, so it still begins with "register 43".
class Rebind : public ::testing::Test {
 protected:
  void SetUp() override {
    h.state.settings.global_hotkey_enabled = true;
    h.run(start_hotkey(h.state));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on a
    // held hotkey.
    ASSERT_TRUE(h.state.hotkey);
    h.drain_events();
  }
  StateHarness h;
};

// The old key is released before the new one is grabbed: 43 is unregistered, then 30 (KEY_A)
// registered. The handle and the setting must both name the new key afterwards.
TEST_F(Rebind, MovesTheGrabToTheNewKey) {
  log::Capture logs;
  h.run(rebind_hotkey(h.state, "KeyA"));
  EXPECT_EQ(texts(h.drain_events()), texts({ev::PttKeyBound{"KeyA"}}));
  EXPECT_EQ(engine_lines(logs), (std::vector<std::string>{"INFO global hotkey rebound key=KeyA"}));
  EXPECT_EQ(h.service->calls(),
            (std::vector<std::string>{"register 43", "unregister 43", "register 30"}));
  ASSERT_TRUE(h.state.hotkey);
  EXPECT_EQ(h.state.hotkey->key().code, KEY_A);
  EXPECT_EQ(h.state.settings.ptt_key, "KeyA");
}

// A refusal reaches the error channel some time after the grab: the check waits 80 ms for it.
TEST_F(Rebind, TheGrabCheckWaitsEightyMilliseconds) {
  // Measures real time, not the harness clock. Only a lower bound is checked, so a slow machine
  // can't make the test fail.
  const auto start = std::chrono::steady_clock::now();
  h.run(rebind_hotkey(h.state, "KeyA"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  EXPECT_EQ(texts(h.drain_events()), texts({ev::PttKeyBound{"KeyA"}}));
}

// The name is refused before the old grab is touched, so Backslash stays grabbed. The setting
// takes the new name all the same, which leaves it different from the held key.
TEST_F(Rebind, UnknownKeyKeepsThePreviousGrab) {
  h.run(rebind_hotkey(h.state, "NoSuchKey"));
  EXPECT_EQ(texts(h.drain_events()),
            texts({ev::HotkeyUnavailable{"NoSuchKey",
                                         "unknown key code 'NoSuchKey': not a known key name"}}));
  ASSERT_TRUE(h.state.hotkey);
  EXPECT_EQ(h.state.hotkey->key().code, KEY_BACKSLASH);
  EXPECT_EQ(h.service->grabbed().size(), 1u);
  EXPECT_EQ(h.state.settings.ptt_key, "NoSuchKey");
}

TEST_F(Rebind, RefusalAfterRebindComesAfterPttKeyBound) {
  // Set only now, after SetUp has registered Backslash, so that the refusal hits the rebind alone.
  h.service->on_register = [&](HotKey) { (void)h.x11.send(X11ErrorReport{kBusy, 10, 33}); };
  log::Capture logs;
  h.run(rebind_hotkey(h.state, "F5"));
  EXPECT_EQ(
      engine_lines(logs),
      (std::vector<std::string>{"INFO global hotkey rebound key=F5",
                                "WARN global hotkey async-rejected key=F5 report.text=" + kBusy}));
  // PttKeyBound goes out before the wait for a refusal, unlike at start-up, where a refused key
  // sends no such event. The refusal then drops the handle, and no grab is left.
  EXPECT_EQ(texts(h.drain_events()),
            texts({ev::PttKeyBound{"F5"},
                   ev::HotkeyUnavailable{
                       "F5", "Taste wird vom System belegt (" + kBusy +
                                 ") — globaler Hotkey nicht aktiv. PTT funktioniert weiter, "
                                 "solange das Fenster fokussiert ist."},
                   ev::HotkeyNotice{"Taste belegt: " + kBusy}}));
  EXPECT_FALSE(h.state.hotkey);
  EXPECT_TRUE(h.service->grabbed().empty());
}

// Here the register call itself fails, after the old key was released. The handle remains and
// still names Backslash, but nothing is grabbed, so a held handle alone doesn't prove an active
// grab.
TEST_F(Rebind, FailedRegisterKeepsHandleWithoutGrab) {
  h.service->refuse = "no";
  h.run(rebind_hotkey(h.state, "F5"));
  EXPECT_EQ(texts(h.drain_events()), texts({ev::HotkeyUnavailable{"F5", "register: no"}}));
  ASSERT_TRUE(h.state.hotkey);
  EXPECT_EQ(h.state.hotkey->key().code, KEY_BACKSLASH);
  EXPECT_TRUE(h.service->grabbed().empty());
}

// The second switch-off finds nothing to change and sends no event. Switching on again registers
// the key kept in the settings.
TEST_F(Rebind, SwitchingOffTwiceGivesOneNotice) {
  h.run(set_global_hotkey_enabled(h.state, false));
  h.run(set_global_hotkey_enabled(h.state, false));
  EXPECT_EQ(
      texts(h.drain_events()),
      texts({ev::HotkeyNotice{"Globaler Hotkey deaktiviert (in den Einstellungen aktivieren)"}}));
  EXPECT_FALSE(h.state.hotkey);
  EXPECT_TRUE(h.service->grabbed().empty());
  h.run(set_global_hotkey_enabled(h.state, true));
  EXPECT_EQ(texts(h.drain_events()), texts({ev::PttKeyBound{"Backslash"}}));
  EXPECT_TRUE(h.state.hotkey);
}

// Differs from start-up under Wayland, which also sends a notice: here only the key name is
// announced, and the service is never called.
TEST(Hotkey, SwitchingOnUnderWaylandOnlyBindsTheName) {
  StateHarness h;
  h.state.wayland = true;
  h.run(set_global_hotkey_enabled(h.state, true));
  EXPECT_EQ(texts(h.drain_events()), texts({ev::PttKeyBound{"Backslash"}}));
  EXPECT_FALSE(h.state.hotkey);
  EXPECT_TRUE(h.service->calls().empty());
}

TEST_F(Rebind, DrainTakesPressAndReleaseAndStampsActivityOnce) {
  const std::uint32_t id = h.state.hotkey->key().id();
  // Moves the clock on, so the new activity stamp can be told from the one set before.
  h.clock.now += std::chrono::seconds(5);
  h.service->push({id, true});
  h.service->push({id, false});
  drain_hotkey_events(h.state, h.clock.now);
  // Both events are taken in one call and applied in order, so the release decides the final
  // state.
  EXPECT_FALSE(h.state.capture->ptt_pressed);
  EXPECT_EQ(h.state.last_activity, h.clock.now);
  EXPECT_EQ(h.service->events_taken, 2u);

  // A press alone must leave the flag set, which shows that the false above came from the release
  // and not from ignored events.
  h.service->push({id, true});
  drain_hotkey_events(h.state, h.clock.now);
  EXPECT_TRUE(h.state.capture->ptt_pressed);
}

TEST_F(Rebind, EventsOfOtherKeysChangeNothing) {
  const auto before = h.state.last_activity;
  h.clock.now += std::chrono::seconds(5);
  // An id that isn't the registered one: neither the push-to-talk flag nor the idle time may react
  // to it.
  h.service->push({h.state.hotkey->key().id() + 1, true});
  drain_hotkey_events(h.state, h.clock.now);
  EXPECT_FALSE(h.state.capture->ptt_pressed);
  EXPECT_EQ(h.state.last_activity, before);
}

// With no hotkey held, the drain returns before it takes an event from the service, even though
// one is waiting.
TEST(Hotkey, DrainWithoutRegistrationReadsNothing) {
  StateHarness h;
  h.service->push({43, true});
  drain_hotkey_events(h.state, h.clock.now);
  EXPECT_EQ(h.service->events_taken, 0u);
  EXPECT_FALSE(h.state.capture->ptt_pressed);
}

}  // namespace
}  // namespace vl::engine
