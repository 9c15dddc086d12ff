// The orderly end of a session against a scripted connection: Disconnect and Shutdown while it
// runs, and wherever it waits before its loop runs or while it reconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "support/session_fixture.hpp"
#include "vl/runtime/log.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using client_core::ClientError;
using test::kConnect;
using test::SessionHarness;
using test::started;
namespace pc = protocol::client;

TEST(SessionEnd, DisconnectAndShutdownEndInOrder) {
  for (bool shutdown : {false, true}) {
    SessionHarness h;
    auto link = test::make_link(5);
    h.connects.push_back(link);
    log::Capture logs;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      if (shutdown) {
        h.send(cmd::Shutdown{});
      } else {
        h.send(cmd::Disconnect{});
      }
      h.send(cmd::PostChat{1, std::nullopt, "after the end"});  // never carried out
      co_return;
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(**end, SessionEnd{shutdown});
    EXPECT_EQ(link->sent_names(), (std::vector<std::string>{"SetPresence", "Goodbye"}));
    EXPECT_TRUE(link->closed);
    EXPECT_TRUE(
        logs.contains(log::Level::Info, "voice_lumna::engine", "session disconnecting on request"));
    // The command channel outlives the session: its wake-up goes with the session.
    EXPECT_EQ(h.state.commands.wakeups_attached(), 0u);
  }
}

// Runs what is ready on the loop and nothing that waits for time to pass.
void settle(asio::io_context& io) {
  while (io.poll() > 0) {
  }
  io.restart();
}

// A name lookup that never answers.
asio::awaitable<LookupResult> unanswered_lookup(bool& asked) {
  asked = true;
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::unexpected(std::string("not answered"));
}

// Wherever the session waits before its loop runs, and while it reconnects, a Disconnect or
// Shutdown is taken on its arrival: before the session's clock moves. Nothing here waits for
// real time: the attempts and pauses never end by themselves, and after the stop the test runs
// only what is ready. The commands before the stop (a post, a voice join) go with the session;
// a lost connection gets nothing after the loss, not even Goodbye.
TEST(SessionEnd, StopIsTakenOnArrivalWhileTheSessionClockStands) {
  enum class Phase { Lookup, FirstAttempt, DeviceOpening, ReconnectAttempt, ReconnectPause };
  struct Case {
    const char* label;
    Phase phase;
    bool shutdown;
  };
  const std::vector<Case> cases = {
      {"disconnect, name lookup", Phase::Lookup, false},
      {"shutdown, name lookup", Phase::Lookup, true},
      {"disconnect, first attempt", Phase::FirstAttempt, false},
      {"shutdown, first attempt", Phase::FirstAttempt, true},
      {"disconnect, device opening", Phase::DeviceOpening, false},
      {"shutdown, device opening", Phase::DeviceOpening, true},
      {"disconnect, reconnect attempt", Phase::ReconnectAttempt, false},
      {"shutdown, reconnect attempt", Phase::ReconnectAttempt, true},
      {"disconnect, reconnect pause", Phase::ReconnectPause, false},
      {"shutdown, reconnect pause", Phase::ReconnectPause, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool asked = false;
    SessionHarness h;
    EngineClock::time_point now{std::chrono::hours(1000)};
    h.state.world.clock = [&now] { return now; };
    // Only after a failed check: a session still running must end before the harness goes.
    struct Finish {
      SessionHarness& h;
      EngineClock::time_point& now;
      ~Finish() {
        for (int i = 0; i < 500 && !h.end; ++i) {
          now += 20ms;
          h.io.run_for(20ms);
        }
      }
    } finish{h, now};
    h.state.echo = true;  // a connection set-up sends SetEcho
    auto stop = [&] {
      h.send(cmd::PostChat{1, std::nullopt, "before the stop"});
      h.send(cmd::JoinVoice{0});
      if (c.shutdown) {
        h.send(cmd::Shutdown{});
      } else {
        h.send(cmd::Disconnect{});
      }
    };
    auto first = test::make_link(5);
    auto second = test::make_link(6);
    log::Capture logs;
    cmd::Connect connect = kConnect;
    switch (c.phase) {
      case Phase::Lookup:
        connect.server = "unknown-host:5050";
        h.state.world.lookup = [&asked](std::string, std::string) {
          return unanswered_lookup(asked);
        };
        break;
      case Phase::FirstAttempt:
        h.connect_delays = {std::chrono::hours(1)};
        h.connects.push_back(first);
        break;
      case Phase::DeviceOpening:
        h.connects.push_back(first);
        // Opening a device blocks the loop; the user's clicks meanwhile wait in the channel.
        h.state.world.open_capture =
            [&stop, open = h.state.world.open_capture](const std::optional<std::string>& name) {
              stop();
              return open(name);
            };
        break;
      case Phase::ReconnectAttempt:
        h.connect_delays = {0ms, std::chrono::hours(1)};
        h.connects.push_back(first);
        h.connects.push_back(second);
        break;
      case Phase::ReconnectPause:
        h.pause_length = std::chrono::hours(1);
        h.connects.push_back(first);
        h.connects.push_back(ClientError::QuicStream{"refused"});
        h.connects.push_back(second);
        break;
    }
    h.start(connect);
    settle(h.io);
    if (c.phase == Phase::ReconnectAttempt || c.phase == Phase::ReconnectPause) {
      h.drain_events();
      ASSERT_TRUE(std::any_of(h.seen.begin(), h.seen.end(), test::is<ev::OutputDeviceInUse>));
      first->end_control();
      settle(h.io);
    }
    switch (c.phase) {
      case Phase::Lookup:
        ASSERT_TRUE(asked);
        break;
      case Phase::FirstAttempt:
        ASSERT_EQ(h.connect_options.size(), 1u);
        break;
      case Phase::DeviceOpening:
        break;  // stopped from inside the opening
      case Phase::ReconnectAttempt:
        ASSERT_EQ(h.connect_options.size(), 2u);
        break;
      case Phase::ReconnectPause:
        ASSERT_EQ(h.pauses.size(), 1u);
        break;
    }
    if (c.phase != Phase::DeviceOpening) stop();
    settle(h.io);
    EXPECT_TRUE(h.end) << "still running after the stop";
    if (h.end) {
      ASSERT_TRUE(h.end->has_value());
      EXPECT_EQ(**h.end, SessionEnd{c.shutdown});
    }
    for (const auto& m : first->sent) {
      EXPECT_FALSE(std::holds_alternative<pc::PostMessage>(m));
      EXPECT_FALSE(std::holds_alternative<pc::JoinChannel>(m));
    }
    EXPECT_TRUE(second->sent.empty());
    EXPECT_TRUE(
        logs.contains(log::Level::Info, "voice_lumna::engine", "session disconnecting on request"));
    EXPECT_EQ(h.state.commands.wakeups_attached(), 0u);
    if (c.phase == Phase::DeviceOpening) {
      // The forced presence, then Goodbye on the connection still up: no set-up (SetEcho).
      EXPECT_EQ(first->sent_names(), (std::vector<std::string>{"SetPresence", "Goodbye"}));
    } else {
      EXPECT_FALSE(first->closed);
    }
  }
}

}  // namespace
}  // namespace vl::engine
