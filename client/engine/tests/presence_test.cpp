/*
 * Checks how the user's chosen presence and the idle time give the effective one, and what a
 * change sets off. effective_presence is the plain calculation; update_presence applies it to the
 * engine state, mutes the capture for Dnd, emits an event and calls the sender if there is one.
 * Most tests pass no sender and look only at state and events.
 */
#include "vl/engine/presence.hpp"

#include <gtest/gtest.h>

#include "support/fakes.hpp"
#include "vl/runtime/log.hpp"

namespace vl::engine {
namespace {

using std::chrono::seconds;

// Idle time turns only Online into Afk, from exactly the limit on: 299.999 s is still Online, 300
// s is Afk. A limit of 0 switches this off, and a chosen Dnd or Afk stays as it is.
TEST(Presence, EffectiveValue) {
  const EngineClock::time_point t0{std::chrono::hours(10)};
  struct Case {
    Presence manual;
    std::uint64_t afk;
    // May be negative, which puts the current time before the last activity; that must count as
    // not idle.
    EngineClock::duration idle;
    Presence want;
  };
  const Case cases[] = {
      {Presence::Online, 300, seconds(299), Presence::Online},
      {Presence::Online, 300, seconds(299) + std::chrono::milliseconds(999), Presence::Online},
      {Presence::Online, 300, seconds(300), Presence::Afk},
      {Presence::Online, 300, std::chrono::hours(24), Presence::Afk},
      {Presence::Online, 0, std::chrono::hours(24 * 365), Presence::Online},
      {Presence::Online, 300, -seconds(5), Presence::Online},  // clock before last activity
      {Presence::Dnd, 300, seconds(0), Presence::Dnd},
      {Presence::Dnd, 1, std::chrono::hours(1), Presence::Dnd},
      {Presence::Afk, 0, seconds(0), Presence::Afk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_presence(c.manual, c.afk, t0, t0 + c.idle), c.want)
        << static_cast<int>(c.manual) << " afk=" << c.afk << " idle=" << c.idle.count();
  }
}

// Steps over the limit: 299 s gives Online without an event, 300 s gives Afk with one, and 301 s
// gives Afk again without a second.
TEST(Presence, AwayAfterIdleTimeAndBackOnActivity) {
  test::StateHarness h;
  const std::uint32_t me = 7;
  h.clock.now += seconds(299);
  EXPECT_EQ(h.run(update_presence(me, h.state, nullptr, false, h.clock.now)), Presence::Online);
  EXPECT_TRUE(h.drain_events().empty());
  h.clock.now += seconds(1);
  EXPECT_EQ(h.run(update_presence(me, h.state, nullptr, false, h.clock.now)), Presence::Afk);
  h.clock.now += seconds(1);
  EXPECT_EQ(h.run(update_presence(me, h.state, nullptr, false, h.clock.now)), Presence::Afk);
  auto events = h.drain_events();
  ASSERT_EQ(events.size(), 1u);  // only the change is told
  EXPECT_EQ(events[0], EngineEvent(ev::PresenceChanged{me, Presence::Afk}));

  h.state.last_activity = h.clock.now;
  EXPECT_EQ(h.run(update_presence(me, h.state, nullptr, false, h.clock.now)), Presence::Online);
  events = h.drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], EngineEvent(ev::PresenceChanged{me, Presence::Online}));
}

// Three updates give three events: two for changes and the last only because it was forced.
// Leaving Dnd must also lift the mute.
TEST(Presence, DndMutesAndForcedUpdateAlwaysTells) {
  test::StateHarness h;
  h.state.settings.presence_manual = Presence::Dnd;
  EXPECT_EQ(h.run(update_presence(3, h.state, nullptr, false, h.clock.now)), Presence::Dnd);
  EXPECT_TRUE(h.state.capture->muted);
  h.state.settings.presence_manual = Presence::Online;
  EXPECT_EQ(h.run(update_presence(3, h.state, nullptr, true, h.clock.now)), Presence::Online);
  EXPECT_FALSE(h.state.capture->muted);
  h.run(update_presence(3, h.state, nullptr, true, h.clock.now));  // unchanged, but forced
  auto events = h.drain_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], EngineEvent(ev::PresenceChanged{3, Presence::Online}));
}

// The event carries the user's id, so without one even a forced update emits none. State and mute
// are still updated.
TEST(Presence, WithoutOwnIdNothingIsSent) {
  test::StateHarness h;
  h.state.settings.presence_manual = Presence::Dnd;
  h.run(update_presence(std::nullopt, h.state, nullptr, true, h.clock.now));
  EXPECT_TRUE(h.state.capture->muted);
  EXPECT_EQ(h.state.presence_effective, Presence::Dnd);
  EXPECT_TRUE(h.drain_events().empty());
}

// A presence the server could not be sent is logged and nothing more: the interface has been told.
TEST(Presence, FailedSendIsLoggedOnly) {
  test::StateHarness h;
  h.state.settings.presence_manual = Presence::Afk;
  const client_core::ClientError gone = client_core::ClientError::Closed{};
  int sends = 0;
  // Fails each time and counts its calls. It refers to locals of the test, which stay alive
  // because run returns only when the update has finished.
  PresenceSender send =
      [&](Presence) -> asio::awaitable<std::expected<void, client_core::ClientError>> {
    ++sends;
    co_return std::unexpected(gone);
  };
  log::Capture logs;
  EXPECT_EQ(h.run(update_presence(4, h.state, send, false, h.clock.now)), Presence::Afk);
  EXPECT_EQ(sends, 1);  // no second try
  auto events = h.drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], EngineEvent(ev::PresenceChanged{4, Presence::Afk}));
  // Compares the full list of captured lines, so an additional log line would fail the test too.
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    lines.push_back(fmt::format("{} {} {} err={}", log::level_name(r.level), r.target, r.message,
                                r.field("err")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN voice_lumna::engine set_presence failed err=" +
                                             gone.message()}));
}

}  // namespace
}  // namespace vl::engine
