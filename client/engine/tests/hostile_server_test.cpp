// The session with the real client connection against servers that misbehave: broken frames and
// closed streams end in a bounded reconnect, floods of data and made-up voice senders leave it
// responsive, and a server that never answers Hello cannot hold it.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/session_fixture.hpp"
#include "vl/hostile/hostile.hpp"
#include "vl/testing/run.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using hostile::HostileServer;
using hostile::Mode;
using test::SessionHarness;

// A session on its own loop against a hostile server on the same loop.
struct Rig {
  explicit Rig(Mode mode) {
    h.real_connect = true;
    auto started = HostileServer::start(h.io, hostile::Options{mode});
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) server = std::move(*started);
  }
  ~Rig() {
    server.reset();
    h.io.poll();
  }
  cmd::Connect connect() const { return {server->address(), "Ann", std::nullopt}; }
  std::uint64_t connections() const { return server->counts().connections.load(); }

  SessionHarness h;
  std::unique_ptr<HostileServer> server;
};

std::string failure_detail(const std::optional<SessionResult>& end) {
  return end ? test::failure_detail(*end) : "<still running>";
}

bool normal_end(const std::optional<SessionResult>& end) {
  return end && end->has_value() && !(*end)->shutdown;
}

template <class E>
std::vector<E> all_of(const std::vector<EngineEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events) {
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  }
  return out;
}

asio::awaitable<void> connected(SessionHarness& h) {
  EXPECT_TRUE(co_await h.wait_event(test::is<ev::OutputDeviceInUse>));
}

asio::awaitable<void> disconnect(SessionHarness& h) {
  h.send(cmd::Disconnect{});
  EXPECT_TRUE(co_await h.wait_for([&] { return h.end.has_value(); }));
}

// Every connection dies right after its Welcome: five reconnects, each counting as a failed
// attempt with its pause, then the end with the reason that started the reconnect.
TEST(HostileServer, ConnectionsThatDieAfterWelcomeEndTheSessionAfterFiveAttempts) {
  for (Mode mode : {Mode::CloseAfterWelcome, Mode::BadFrame, Mode::OversizeFrame, Mode::ShortFrame,
                    Mode::BadUtf8}) {
    SCOPED_TRACE(std::string(hostile::mode_name(mode)));
    Rig rig(mode);
    auto& h = rig.h;
    auto end = h.run(rig.connect(), [](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await h.wait_for([&] { return h.end.has_value(); }, 25s));
    });
    EXPECT_EQ(failure_detail(end),
              "Reconnect fehlgeschlagen nach Verbindungsabbruch: control stream closed");
    std::vector<std::uint32_t> attempts;
    for (const auto& r : all_of<ev::Reconnecting>(h.seen)) attempts.push_back(r.attempt);
    EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms}));
    const auto lost = all_of<ev::ConnectionLost>(h.seen);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].text, "control stream closed");
    const auto statuses = all_of<ev::Status>(h.seen);
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                            [](const ev::Status& s) {
                              return s.text == "connection lost: control stream closed";
                            }),
              1);
    EXPECT_EQ(rig.connections(), 6u);
  }
}

// A server whose QUIC layer answers but which never answers Hello: the connect bound ends the
// attempt as a handshake time-out.
TEST(HostileServer, AServerThatNeverAnswersHelloTimesOut) {
  Rig rig(Mode::Silent);
  auto end = rig.h.run(rig.connect(), [](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await h.wait_for([&] { return h.end.has_value(); }, 25s));
  });
  ASSERT_TRUE(end);
  ASSERT_FALSE(end->has_value());
  const auto* timeout = std::get_if<connect_error::Timeout>(&end->error());
  ASSERT_NE(timeout, nullptr) << connect_error_debug(end->error());
  EXPECT_EQ(timeout->addr, rig.server->address());
  EXPECT_EQ(connect_error_display(end->error()),
            "Server antwortet nicht: Der Server antwortet nicht innerhalb der Zeitvorgabe. "
            "Eventuell ist der Server offline oder ein UDP-Port wird blockiert.");
  EXPECT_EQ(rig.server->counts().hellos.load(), 1u);
}

// Disconnect is taken while the first attempt waits for an answer and while reconnecting.
TEST(HostileServer, DisconnectEndsASessionThatIsStillConnectingOrReconnecting) {
  {
    SCOPED_TRACE("connecting");
    Rig rig(Mode::Silent);
    auto end = rig.h.run(rig.connect(), [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await h.wait_for([&] { return rig.server->counts().hellos.load() == 1; }));
      co_await disconnect(h);
    });
    EXPECT_TRUE(normal_end(end)) << failure_detail(end);
  }
  {
    SCOPED_TRACE("reconnecting");
    Rig rig(Mode::CloseAfterWelcome);
    auto& h = rig.h;
    // Real pauses: the Disconnect comes during one of them.
    h.state.world.sleep = sleep_on_loop;
    asio::co_spawn(h.io, run_session_with(h.state, rig.connect(), h.deps()),
                   [&](std::exception_ptr, SessionResult r) { h.end = std::move(r); });
    auto driver = [](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
        const auto* r = std::get_if<ev::Reconnecting>(&e);
        return r && r->attempt == 2;
      }));
      co_await disconnect(h);
    };
    EXPECT_TRUE(vl::test::run(
        h.io, [&] { return driver(h); }, 30s));
    EXPECT_TRUE(normal_end(h.end)) << failure_detail(h.end);
    EXPECT_LE(rig.connections(), 3u);
  }
}

TEST(HostileServer, TenThousandMessagesOfHistoryArriveAndTheSessionStays) {
  Rig rig(Mode::History);
  auto end = rig.h.run(rig.connect(), [](SessionHarness& h) -> asio::awaitable<void> {
    co_await connected(h);
    h.send(cmd::SubscribeChat{hostile::kTextChannel});
    std::size_t total = 0;
    bool last = false;
    EXPECT_TRUE(co_await h.wait_for(
        [&] {
          total = 0;
          last = false;
          for (const auto& page : all_of<ev::MessageHistory>(h.seen)) {
            total += page.messages.size();
            last = !page.has_more;
          }
          return last;
        },
        20s));
    EXPECT_EQ(total, 10'000u);
    co_await disconnect(h);
  });
  EXPECT_TRUE(normal_end(end)) << failure_detail(end);
  EXPECT_TRUE(all_of<ev::Reconnecting>(rig.h.seen).empty());
}

TEST(HostileServer, AChannelOfFiveThousandMembersArrivesAndTheSessionStays) {
  Rig rig(Mode::BigChannel);
  auto end = rig.h.run(rig.connect(), [](SessionHarness& h) -> asio::awaitable<void> {
    co_await connected(h);
    h.send(cmd::JoinVoice{hostile::kVoiceChannel});
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      const auto* s = std::get_if<ev::ChannelState>(&e);
      return s && s->users.size() == 5000;
    }));
    co_await disconnect(h);
  });
  EXPECT_TRUE(normal_end(end)) << failure_detail(end);
  EXPECT_TRUE(all_of<ev::Reconnecting>(rig.h.seen).empty());
}

// The largest number of remote users marked speaking at once, over the events in order.
std::size_t most_marked(const std::vector<EngineEvent>& events) {
  std::set<std::uint32_t> marked;
  std::size_t most = 0;
  for (const auto& s : all_of<ev::Speaking>(events)) {
    if (s.user_id == hostile::kOwnUserId) continue;
    if (s.speaking)
      marked.insert(s.user_id);
    else
      marked.erase(s.user_id);
    most = std::max(most, marked.size());
  }
  return most;
}

// Two thousand made-up senders: never more than the mixer's 64 at once, and the session still
// takes a Disconnect.
TEST(HostileServer, AFloodOfMadeUpSendersStaysWithinTheMixersBound) {
  Rig rig(Mode::SenderFlood);
  auto end = rig.h.run(rig.connect(), [&](SessionHarness& h) -> asio::awaitable<void> {
    co_await connected(h);
    h.send(cmd::JoinVoice{hostile::kVoiceChannel});
    // Every sender has been heard at least ten times.
    EXPECT_TRUE(co_await h.wait_for(
        [&] { return rig.server->counts().datagrams_out.load() >= 20'000; }, 20s));
    co_await disconnect(h);
  });
  EXPECT_TRUE(normal_end(end)) << failure_detail(end);
  const std::size_t most = most_marked(rig.h.seen);
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, 64u);
}

// Datagrams with a header alone are keep-alives, not voice: no speaking mark for their sender,
// while the sender of real-sized packets beside it is heard.
TEST(HostileServer, EmptyVoicePayloadsMarkNobodySpeaking) {
  Rig rig(Mode::EmptyVoice);
  auto end = rig.h.run(rig.connect(), [&](SessionHarness& h) -> asio::awaitable<void> {
    co_await connected(h);
    h.send(cmd::JoinVoice{hostile::kVoiceChannel});
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      const auto* s = std::get_if<ev::Speaking>(&e);
      return s && s->user_id == hostile::kPayloadSender && s->speaking;
    }));
    EXPECT_TRUE(
        co_await h.wait_for([&] { return rig.server->counts().datagrams_out.load() >= 200; }));
    co_await disconnect(h);
  });
  EXPECT_TRUE(normal_end(end)) << failure_detail(end);
  for (const auto& s : all_of<ev::Speaking>(rig.h.seen)) {
    EXPECT_NE(s.user_id, hostile::kEmptySender) << "speaking " << s.speaking;
  }
}

// A sender whose sequence number jumps by 2^30 every second stays heard without flicker, and the
// session stays.
TEST(HostileServer, HugeSequenceJumpsLeaveTheSenderHeard) {
  Rig rig(Mode::SeqJump);
  auto end = rig.h.run(rig.connect(), [&](SessionHarness& h) -> asio::awaitable<void> {
    co_await connected(h);
    h.send(cmd::JoinVoice{hostile::kVoiceChannel});
    // Past two jumps.
    EXPECT_TRUE(
        co_await h.wait_for([&] { return rig.server->counts().datagrams_out.load() >= 250; }, 15s));
    co_await disconnect(h);
  });
  EXPECT_TRUE(normal_end(end)) << failure_detail(end);
  EXPECT_TRUE(all_of<ev::Reconnecting>(rig.h.seen).empty());
  // Marked once, perhaps unmarked and marked again while its first packets prebuffer: a
  // sender whose packets stopped playing would flicker with every packet instead.
  const auto speaking = all_of<ev::Speaking>(rig.h.seen);
  EXPECT_LE(std::count_if(speaking.begin(), speaking.end(),
                          [](const ev::Speaking& s) { return s.user_id == hostile::kJumpSender; }),
            4);
  EXPECT_TRUE(std::any_of(speaking.begin(), speaking.end(), [](const ev::Speaking& s) {
    return s.user_id == hostile::kJumpSender && s.speaking;
  }));
}

}  // namespace
}  // namespace vl::engine
