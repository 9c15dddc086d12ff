#include "vl/server/limits.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vl/server/outgoing.hpp"

namespace vl::server {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// At `at` after the start, `tries` takes of `each` tokens in a row of which `granted` succeed.
struct Burst {
  std::chrono::nanoseconds at;
  int tries;
  int granted;
  std::uint32_t each = 1;
};

TEST(TokenBucket, RefillsAtItsRateUpToItsBurst) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint32_t burst;
    std::vector<Burst> bursts;
  };
  const std::vector<Case> cases = {
      {"voice default: 50 at once, then 250 a second",
       250,
       50,
       {{0ms, 60, 50}, {0ms, 1, 0}, {4ms, 2, 1}, {1004ms, 300, 50}}},
      {"a second of steady sending at the rate is all granted",
       250,
       50,
       {{0ms, 50, 50}, {4ms, 1, 1}, {8ms, 1, 1}, {12ms, 1, 1}, {16ms, 2, 1}}},
      {"control default: a burst of 1000, refilled at 200 a second",
       200,
       1000,
       {{0ms, 1200, 1000}, {1s, 300, 200}, {100s, 2000, 1000}}},
      {"part tokens add up across calls",
       10,
       1,
       {{0ms, 1, 1}, {50ms, 1, 0}, {99ms, 1, 0}, {100ms, 1, 1}, {150ms, 1, 0}}},
      {"time going backwards grants nothing", 100, 2, {{1s, 2, 2}, {500ms, 5, 0}, {1010ms, 1, 1}}},
      {"rate 0 is no budget", 0, 50, {{0ms, 100000, 100000}}},
      {"a long idle time neither overflows nor exceeds the burst",
       4'000'000'000u,
       3,
       {{0ms, 3, 3}, {std::chrono::hours(24 * 365 * 100), 5, 3}}},
      {"chat default: 64 KiB at once, then 16 KiB a second, in posts of 4608 bytes",
       16384,
       65536,
       {{0ms, 20, 14, 4608}, {0ms, 1, 1, 1024}, {0ms, 1, 0, 1}, {1s, 5, 3, 4608}}},
      {"a take larger than the burst never succeeds",
       10,
       5,
       {{0ms, 1, 0, 6}, {std::chrono::hours(1), 1, 0, 6}, {std::chrono::hours(1), 1, 1, 5}}},
      {"large takes near the limits of the counter",
       4'000'000'000u,
       4'000'000'000u,
       {{0ms, 2, 1, 4'000'000'000u}, {1s, 1, 1, 4'000'000'000u}}},
  };
  const auto start = Clock::time_point{} + 1000h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucket bucket(c.rate, c.burst, start);
    for (std::size_t i = 0; i < c.bursts.size(); ++i) {
      SCOPED_TRACE("burst " + std::to_string(i));
      int granted = 0;
      for (int t = 0; t < c.bursts[i].tries; ++t)
        granted += bucket.try_take(start + c.bursts[i].at, c.bursts[i].each);
      EXPECT_EQ(granted, c.bursts[i].granted);
    }
  }
}

TEST(ChatBudget, PostsAndEditsPayTheirBodyAndAFixedCharge) {
  namespace cm = protocol::client;
  struct Case {
    const char* name;
    protocol::ClientMessage msg;
    std::optional<std::uint32_t> charge;
  };
  const std::vector<Case> cases = {
      {"largest post", cm::PostMessage{1, std::nullopt, std::string(4096, 'x')}, 4608},
      {"one-byte reply", cm::PostMessage{1, 7, "x"}, 513},
      {"oversized post pays only up to the largest stored",
       cm::PostMessage{1, std::nullopt, std::string(60000, 'x')}, 4608},
      {"edit", cm::EditMessage{3, std::string(100, 'y')}, 612},
      {"empty edit", cm::EditMessage{3, ""}, 512},
      {"delete is not charged", cm::DeleteMessage{3}, std::nullopt},
      {"ping is not charged", cm::Ping{1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_charge(c.msg), c.charge);
  }
  // The budget always lets one largest post through.
  EXPECT_EQ(chat_burst_floor(1), 4608u);
  EXPECT_EQ(chat_burst_floor(65536), 65536u);
}

// What the budget charges covers what a broadcast really holds in each subscriber's queue,
// for the largest records a post or an edit can make.
TEST(ChatBudget, ChargeCoversTheBroadcastInEveryQueue) {
  namespace sm = protocol::server;
  const std::string body(4096, 'x');
  std::string name;
  for (int i = 0; i < 32; ++i) name += "\xf0\x9f\x98\x80";  // 32 four-byte characters
  const protocol::ChatMessage largest{UINT64_MAX, 255,        UINT64_MAX, UINT32_MAX, name,
                                      body,       UINT64_MAX, UINT64_MAX, UINT64_MAX};
  const std::vector<protocol::ServerMessage> broadcasts = {
      sm::MessagePosted{largest},
      sm::MessageEdited{UINT64_MAX, 255, body, UINT64_MAX},
      sm::MessagePosted{protocol::ChatMessage{1, 1, {}, 1, name, "x", 1, {}, {}}},
  };
  const std::vector<std::uint32_t> charged = {4608, 4608, 513};
  for (std::size_t i = 0; i < broadcasts.size(); ++i) {
    SCOPED_TRACE(i);
    auto frame = encode_for_queue(broadcasts[i]);
    ASSERT_TRUE(frame.has_value());
    EXPECT_LE(frame->cost(), charged[i]);
  }
}

// A session's demand is what it sent lately, refused posts included, halved every 4 s.
TEST(ChatDemand, DecaysByHalfEveryFourSeconds) {
  const auto t0 = Clock::time_point{} + 1000h;
  ChatDemand d;
  EXPECT_EQ(d.at(t0), 0.0);
  d.add(t0, 4608);
  d.add(t0, 4608);
  EXPECT_DOUBLE_EQ(d.at(t0), 9216.0);
  EXPECT_DOUBLE_EQ(d.at(t0 + 4s), 4608.0);
  EXPECT_DOUBLE_EQ(d.at(t0 + 8s), 2304.0);
  EXPECT_DOUBLE_EQ(d.at(t0 - 1s), 9216.0);  // an earlier time takes nothing off
  d.add(t0 + 4s, 512);
  EXPECT_DOUBLE_EQ(d.at(t0 + 8s), 2560.0);
}

TEST(ChatFanout, HeavierPostersMustLeaveMoreForLighterOnes) {
  struct Case {
    const char* name;
    std::uint32_t burst;
    double demand;
    std::uint32_t keep;
  };
  const std::vector<Case> cases = {
      {"no demand: may take the last byte", 262144, 0, 0},
      {"an honest member's post every 2 s", 262144, 11125, 0},
      {"just under the light mark", 262144, 16383, 0},
      {"at the light mark: a quarter and an eighth of the demand", 262144, 16384, 67584},
      {"heavier, more", 262144, 131072, 81920},
      {"a burst's demand: half of the burst, no more", 262144, 5e6, 131072},
      {"smallest burst: one largest post, nothing kept", 1, 5e6, 0},
      {"a burst of two posts keeps what leaves one for others", 9216, 5e6, 4608},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_fanout_keep(c.burst, c.demand), c.keep);
  }
}

// How heavy a poster is counts per host: every session of one address adds to one demand.
TEST(ChatFanout, SessionsOfOneAddressShareOneDemand) {
  using asio::ip::make_address;
  const auto t0 = Clock::time_point{} + 1000h;
  ChatFanout fanout(262144, 262144, t0);
  EXPECT_EQ(fanout.note(t0, make_address("10.0.0.1"), 4608), 0.0);
  EXPECT_EQ(fanout.note(t0, make_address("10.0.0.1"), 4608), 4608.0);  // another session
  EXPECT_EQ(fanout.note(t0, make_address("::ffff:10.0.0.1"), 4608), 9216.0);
  EXPECT_EQ(fanout.note(t0, make_address("10.0.0.2"), 4608), 0.0);
  EXPECT_EQ(fanout.sources(), 2u);
  // A source quiet long enough is forgotten.
  EXPECT_EQ(fanout.note(t0 + 1h, make_address("10.0.0.3"), 4608), 0.0);
  EXPECT_EQ(fanout.sources(), 1u);

  // Past 4096 sources counted at once, the light make room; when none is light, a newcomer
  // counts as heavy and is not kept.
  const auto t1 = t0 + 2h;
  auto host = [](std::uint32_t i) {
    return asio::ip::address(asio::ip::make_address_v6(fmt::format("2001:db8::{:x}", i)));
  };
  for (std::uint32_t i = 0; i < 4096; ++i) fanout.note(t1, host(i), i < 10 ? 1 : 20000);
  EXPECT_EQ(fanout.sources(), 4096u);
  EXPECT_EQ(fanout.note(t1, host(5000), 20000), 0.0);  // the ten light ones went
  EXPECT_EQ(fanout.sources(), 4087u);
  for (std::uint32_t i = 5001; i < 5010; ++i) fanout.note(t1, host(i), 20000);
  EXPECT_EQ(fanout.note(t1, host(6000), 4608), 16384.0);
  EXPECT_EQ(fanout.sources(), 4096u);
}

// However many sessions post at once, what all of them get through is the shared burst and
// rate, and a light poster elsewhere still finds room once the heavy ones are held back.
TEST(ChatFanout, BoundsAllPostersTogetherAndLetsTheLightThrough) {
  using asio::ip::make_address;
  const auto t0 = Clock::time_point{} + 1000h;
  constexpr std::uint32_t kPost = 4608;
  struct Case {
    const char* name;
    int addresses;  // 30 sessions from each
  };
  const std::vector<Case> cases = {{"30 sessions from one address", 1},
                                   {"30 from each of four addresses", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatFanout fanout(262144, 262144, t0);
    auto post = [&](Clock::time_point at, const asio::ip::address& from) {
      return fanout.try_take(at, kPost, fanout.note(at, from, kPost));
    };
    std::vector<asio::ip::address> sessions;
    for (int a = 0; a < c.addresses; ++a)
      sessions.insert(sessions.end(), 30, make_address(fmt::format("10.0.0.{}", a + 1)));
    std::uint64_t granted = 0;
    for (int round = 0; round < 1000; ++round)
      for (const auto& from : sessions) granted += post(t0, from);
    EXPECT_LE(granted * kPost, 262144u);  // the burst, whatever the number of posters
    EXPECT_GE(granted * kPost, 131072u);
    // The honest member, quiet until now, posts amid the burst and again a second later; in
    // between, the heavy posters get the upper half of a second's refill and no more.
    const auto honest = make_address("10.1.0.1");
    EXPECT_TRUE(post(t0, honest)) << granted;
    std::uint64_t heavy = 0;
    for (const auto& from : sessions) heavy += post(t0 + 1s, from);
    EXPECT_EQ(heavy, (262144u - 131072u) / kPost);
    EXPECT_TRUE(post(t0 + 1s, honest));
  }
  // Rate 0 is no shared budget.
  ChatFanout off(0, 262144, t0);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(off.try_take(t0, kPost, 5e6));
}

TEST(VoiceSource, LearnedOnlyFromTheControlPeersIp) {
  using asio::ip::make_address;
  using asio::ip::udp;
  auto ep = [](const char* ip, std::uint16_t port) {
    return udp::endpoint(make_address(ip), port);
  };
  struct Case {
    const char* name;
    const char* peer;
    std::optional<udp::endpoint> learned;
    udp::endpoint source;
    VoiceSource expected;
  };
  const std::vector<Case> cases = {
      {"first datagram from the peer", "10.0.0.5", std::nullopt, ep("10.0.0.5", 4000),
       VoiceSource::Learn},
      {"same address again", "10.0.0.5", ep("10.0.0.5", 4000), ep("10.0.0.5", 4000),
       VoiceSource::Known},
      {"the peer on a new port", "10.0.0.5", ep("10.0.0.5", 4000), ep("10.0.0.5", 4001),
       VoiceSource::Learn},
      {"another host with the token", "10.0.0.5", ep("10.0.0.5", 4000), ep("10.0.0.6", 4000),
       VoiceSource::WrongSource},
      {"another host before anything was learned", "10.0.0.5", std::nullopt, ep("10.0.0.6", 4000),
       VoiceSource::WrongSource},
      {"mapped control peer, plain IPv4 voice", "::ffff:10.0.0.5", std::nullopt,
       ep("10.0.0.5", 4000), VoiceSource::Learn},
      {"plain control peer, mapped voice already learned", "10.0.0.5", ep("::ffff:10.0.0.5", 4000),
       ep("10.0.0.5", 4000), VoiceSource::Known},
      {"another loopback address is another host", "127.0.0.1", ep("127.0.0.1", 4000),
       ep("127.0.0.2", 4000), VoiceSource::WrongSource},
      {"IPv6 peer", "2001:db8::1", std::nullopt, ep("2001:db8::1", 9), VoiceSource::Learn},
      {"IPv6 peer, another IPv6 host", "2001:db8::1", ep("2001:db8::1", 9), ep("2001:db8::2", 9),
       VoiceSource::WrongSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_voice_source(make_address(c.peer), c.learned, c.source), c.expected);
  }
}

}  // namespace
}  // namespace vl::server
