// The session with the real client connection against servers that misbehave: floods of data
// and odd voice leave it connected and responsive.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/session_fixture.hpp"
#include "vl/hostile/hostile.hpp"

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
  if (!end) return "<still running>";
  if (*end) return "<normal end>";
  const auto* other = std::get_if<connect_error::Other>(&end->error());
  return other ? other->detail : connect_error_debug(end->error());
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

TEST(HostileServer, TenThousandMessagesOfHistoryArriveAndTheSessionStays) {
  Rig rig(Mode::History);
  auto end = rig.h.run(rig.connect(), [](SessionHarness& h) -> asio::awaitable<void> {
    co_await connected(h);
    h.send(cmd::SubscribeChat{hostile::kTextChannel});
    std::size_t total = 0;
    bool last = false;
    EXPECT_TRUE(co_await h.wait_for([&] {
      total = 0;
      last = false;
      for (const auto& page : all_of<ev::MessageHistory>(h.seen)) {
        total += page.messages.size();
        last = !page.has_more;
      }
      return last;
    }, 20s));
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

// A sender whose sequence number jumps by 2^30 every second stays heard without flicker, and the
// session stays.
TEST(HostileServer, HugeSequenceJumpsLeaveTheSenderHeard) {
  Rig rig(Mode::SeqJump);
  auto end = rig.h.run(rig.connect(), [&](SessionHarness& h) -> asio::awaitable<void> {
    co_await connected(h);
    h.send(cmd::JoinVoice{hostile::kVoiceChannel});
    // Past two jumps.
    EXPECT_TRUE(co_await h.wait_for(
        [&] { return rig.server->counts().datagrams_out.load() >= 250; }, 15s));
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
