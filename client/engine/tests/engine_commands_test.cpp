// The commands of the engine's own state, carried out by one handler for both sides: what differs
// is who hears of a presence change.
#include "vl/engine/engine_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakes.hpp"
#include "support/session_fixture.hpp"
#include "vl/protocol/format.hpp"

namespace vl::protocol {
// For gtest's failure lines.
void PrintTo(Presence presence, std::ostream* os) {
  *os << name(presence);
}
}  // namespace vl::protocol

namespace vl::engine {
namespace {

namespace pc = protocol::client;

// In a session its user (5) hears of each change through PresenceChanged and its server through
// SetPresence; the idle engine tells nobody. The microphone follows Dnd on both sides.
TEST(OwnStateCommands, PresenceIsToldOnlyInASession) {
  struct Case {
    const char* label;
    std::vector<EngineCommand> commands;
    std::vector<Presence> told;  // in a session, to the user and to the server alike
    bool muted;
  };
  const std::vector<Case> cases = {
      {"dnd", {cmd::SetPresence{Presence::Dnd}}, {Presence::Dnd}, true},
      // SetPresence always tells, even when nothing changed.
      {"unchanged", {cmd::SetPresence{Presence::Online}}, {Presence::Online}, false},
      {"dnd and back",
       {cmd::SetPresence{Presence::Dnd}, cmd::SetPresence{Presence::Online}},
       {Presence::Dnd, Presence::Online},
       false},
      // The others tell only a change, and these change nothing.
      {"no change", {cmd::Activity{}, cmd::PttPressed{true}, cmd::SetAfkSeconds{60}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);

    test::StateHarness idle;
    for (const EngineCommand& command : c.commands) {
      EXPECT_TRUE(idle.run(handle_idle_command(idle.state, command, idle.clock.now)));
    }
    EXPECT_TRUE(idle.drain_events().empty());
    EXPECT_EQ(idle.state.capture->muted.load(), c.muted);

    test::SessionHarness session;
    auto link = test::make_link(5);
    session.connects.push_back(link);
    std::vector<Presence> events;
    auto end = session.run({"127.0.0.1:5000", "Ann", std::nullopt},
                           [&](test::SessionHarness& h) -> asio::awaitable<void> {
                             EXPECT_TRUE(co_await h.wait_event(test::is<ev::OutputDeviceInUse>));
                             h.seen.clear();
                             link->sent.clear();  // the set-up's own presence
                             for (const EngineCommand& command : c.commands) h.send(command);
                             h.send(cmd::SetEcho{true});  // a marker: the commands were carried out
                             EXPECT_TRUE(co_await h.wait_event(test::is<ev::EchoState>));
                             for (const EngineEvent& e : h.seen) {
                               if (auto* p = std::get_if<ev::PresenceChanged>(&e)) {
                                 EXPECT_EQ(p->user_id, 5u);
                                 events.push_back(p->presence);
                               }
                             }
                             h.send(cmd::Disconnect{});
                           });
    ASSERT_TRUE(end);
    std::vector<Presence> sent;
    for (const auto& m : link->sent) {
      if (auto* p = std::get_if<pc::SetPresence>(&m)) sent.push_back(p->presence);
    }
    EXPECT_EQ(events, c.told);
    EXPECT_EQ(sent, c.told);
    EXPECT_EQ(session.state.capture->muted.load(), c.muted);
  }
}

}  // namespace
}  // namespace vl::engine
