#include "vl/server/limits.hpp"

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
