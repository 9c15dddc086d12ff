// The relay rule as a table, without sockets: drops, the source check, address learning, the
// rewritten datagram and the recipients.
#include "vl/server/relay_rule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/state_fixture.hpp"
#include "vl/protocol/voice.hpp"
#include "vl/server/handler.hpp"
#include "vl/server/outgoing.hpp"

namespace vl::server {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Builds what a client sends: the token in 8 bytes, the sequence number in 4, then the payload,
// both numbers with the lowest byte first. Token 0x1000 therefore starts with the bytes 00 10 and
// six zeros. An empty payload gives a header alone.
Bytes client_datagram(std::uint64_t token, std::uint32_t seq, const Bytes& payload) {
  Bytes out(protocol::kClientVoiceHeader + payload.size());
  // The shift brings byte i down to the lowest place and the narrowing cast cuts off the rest, so
  // the layout does not depend on the byte order of the host.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = std::uint8_t(token >> (8 * i));
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(8 + i)] = std::uint8_t(seq >> (8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + protocol::kClientVoiceHeader);
  return out;
}

// Builds the datagram a recipient should get: the sender's 4-byte user id stands where the token
// was, then the sequence number and the unchanged payload. It is put together here by hand, so a
// comparison with the relay's output checks each byte of the layout.
Bytes server_datagram(std::uint32_t sender, std::uint32_t seq, const Bytes& payload) {
  Bytes out(protocol::kServerVoiceHeader + payload.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = std::uint8_t(sender >> (8 * i));
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(4 + i)] = std::uint8_t(seq >> (8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + protocol::kServerVoiceHeader);
  return out;
}

// Gives each member index its own port, 10003 for index 3, so an address among the recipients
// tells which member it belongs to.
udp::endpoint member_addr(std::size_t i) {
  return {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(10000 + i)};
}

// Differs from every member_addr() in both IP and port, so a session that holds this address must
// have learned it from a datagram. Sessions are also registered with its IP as their control peer
// where the source check has to pass.
const udp::endpoint kSource{asio::ip::make_address_v4("127.0.0.2"), 4000};

struct MemberSpec {
  // Empty means in no channel, which is not the same as channel 0.
  std::optional<std::uint8_t> channel;
  bool known_addr = true;  // the relay learned an address for it before
  bool echo = false;
};

struct Case {
  const char* label;
  std::vector<MemberSpec> members;  // members[0] sends
  std::optional<Bytes> raw;         // sent instead of a datagram with members[0]'s token
  // Empty means the datagram must be forwarded; then `targets` says to whom, and an empty list
  // there is still a success.
  std::optional<VoiceDrop> drop;
  std::vector<std::size_t> targets;  // indices into members; the sender's address is kSource
};

// Member i is registered with this value plus i, so a small token such as 7 matches no session.
constexpr std::uint64_t kTokenBase = 0x1000;

// Each row builds its sessions, routes one datagram from kSource, and checks either the exact drop
// or the rewritten bytes with their recipients.
TEST(RelayRule, Table) {
  using K = VoiceDrop::Kind;
  const Bytes payload{9, 8, 7};
  // In the members' braces the order is channel, known address, echo. Take the row with five
  // members: 1 and 4 share channel 0 with the sender and have addresses, 2 has no address and 3 is
  // in channel 1, so the targets are {1, 4}.
  const std::vector<Case> cases = {
      {"empty datagram", {{0}}, Bytes{}, VoiceDrop{K::ShortDatagram, 0}, {}},
      {"one byte short of a header", {{0}}, Bytes(11, 1), VoiceDrop{K::ShortDatagram, 11}, {}},
      {"unknown token", {{0}}, client_datagram(7, 1, {1}), VoiceDrop{K::UnknownToken, 0}, {}},
      {"sender in no channel",
       {{std::nullopt}, {std::nullopt}},
       {},
       VoiceDrop{K::NoChannel, 0},
       {}},
      {"members with an address, not the sender", {{0}, {0}, {0, false}, {1}, {0}}, {}, {}, {1, 4}},
      {"echo adds the sender", {{3, true, true}, {3}}, {}, {}, {0, 1}},
      {"alone without echo forwards to nobody", {{3}, {4}}, {}, {}, {}},
      {"the leaving mark is a channel of its own",
       {{kLeavingMark}, {kLeavingMark}, {0}},
       {},
       {},
       {1}},
      {"a sender not yet learned is learned and routed", {{2, false}, {2}}, {}, {}, {1}},
  };
  // The state is new for each row, so no token, address or channel carries over from the row
  // before.
  for (const auto& c : cases) {
    asio::io_context io;
    auto state = ServerState::create({}, nullptr, std::nullopt, false);
    std::vector<SessionPtr> sessions;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      // Every member gets the IP of kSource as its control peer; without that the source check
      // would drop the datagram before the rule under test is reached. User ids are read back from
      // the sessions later, not assumed.
      auto s = state->register_session(protocol::ClientToken{}, "user", 1, std::nullopt,
                                       protocol::Role::Member, kTokenBase + i, kSource.address(),
                                       OutgoingQueue::create(io.get_executor()));
      s->set_voice_channel(c.members[i].channel);
      s->set_echo(c.members[i].echo);
      // A member skipped here has no address at all, so the relay has nowhere to send until that
      // member sends something itself.
      if (c.members[i].known_addr) s->set_voice_addr(member_addr(i));
      sessions.push_back(std::move(s));
    }
    // An empty `raw` vector is still a value, so the first row really sends zero bytes. The
    // sequence number 42 has to come back unchanged in the forwarded datagram.
    Bytes bytes = c.raw.value_or(client_datagram(kTokenBase, 42, payload));
    // Routing works on the buffer in place, so a copy is needed to tell whether a dropped datagram
    // was altered.
    const Bytes sent = bytes;
    // No row expects three recipients, so entries that survived the call would show up in the
    // comparison below.
    std::vector<RelayTarget> targets(3);  // stale entries from an earlier datagram
    const auto route =
        route_datagram(*state, bytes, kSource, std::chrono::steady_clock::now(), {}, targets);

    if (c.drop) {
      // ASSERT leaves the test on failure, so error() is not read from a route that succeeded.
      ASSERT_FALSE(route.has_value()) << c.label;
      // The number is compared along with the kind: 11 for the datagram that is 11 bytes long, 0
      // for the drops that have no length to tell.
      EXPECT_EQ(route.error(), *c.drop) << c.label;
      // Only a datagram that named a session teaches its address.
      const bool learned = c.drop->kind == K::NoChannel;
      EXPECT_EQ(sessions[0]->voice_addr() == kSource, learned) << c.label;
      // Only drops from before the learning step promise an unchanged buffer here; for NoChannel
      // the bytes are not compared.
      if (!learned) {
        EXPECT_EQ(bytes, sent) << c.label;
      }
      continue;
    }
    ASSERT_TRUE(route.has_value()) << c.label << ": " << route.error().message();
    // Also holds for the row whose sender had no address before, and for the row that forwards to
    // nobody.
    EXPECT_EQ(sessions[0]->voice_addr(), kSource) << c.label;
    // The rewrite is expected even with an empty list of recipients, as in the row of the sender
    // who is alone without echo.
    EXPECT_EQ(Bytes(route->datagram.begin(), route->datagram.end()),
              server_datagram(sessions[0]->user_id, 42, payload))
        << c.label;
    std::vector<std::pair<std::uint32_t, udp::endpoint>> got, want;
    for (const auto& t : route->targets) got.emplace_back(t.user_id, t.addr);
    for (const std::size_t i : c.targets) {
      // With echo the sender gets its datagram at the address just learned from it, not at the one
      // set up before.
      want.emplace_back(sessions[i]->user_id, i == 0 ? kSource : member_addr(i));
    }
    // The test does not fix the order of recipients, so both sides are sorted. Comparing vectors
    // rather than sets keeps duplicates visible: a member listed twice fails.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.label;
  }
}

TEST(RelayRule, ANewSourceReplacesTheLearnedAddressBeforeTheChannelTest) {
  asio::io_context io;
  auto state = ServerState::create({}, nullptr, std::nullopt, false);
  auto s = state->register_session(protocol::ClientToken{}, "user", 1, std::nullopt,
                                   protocol::Role::Member, kTokenBase, kSource.address(),
                                   OutgoingQueue::create(io.get_executor()));
  s->set_voice_addr(member_addr(0));
  std::vector<RelayTarget> targets;
  Bytes bytes = client_datagram(kTokenBase, 1, {1});
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(route_datagram(*state, bytes, kSource, now, {}, targets).error().kind,
            VoiceDrop::Kind::NoChannel);
  EXPECT_EQ(s->voice_addr(), kSource);
}

// A header alone ends after the address is learned: forwarded to nobody, whatever the channel
// and echo, spending no budget; the checks before learning still drop it.
TEST(RelayRule, AHeaderAloneIsLearnedAndEnds) {
  using K = VoiceDrop::Kind;
  struct Case {
    const char* label;
    std::optional<std::uint8_t> channel;
    bool echo = false;
    std::uint64_t token = kTokenBase;
    // The IP the sender's session is registered with. The datagrams themselves come from kSource,
    // so any other IP here makes the source check fail.
    const char* control_peer = "127.0.0.2";
    std::optional<K> drop;
  };
  const std::vector<Case> cases = {
      {"in a channel with a listener", 0, false, kTokenBase, "127.0.0.2", std::nullopt},
      {"echo on", 0, true, kTokenBase, "127.0.0.2", std::nullopt},
      {"in no channel: no drop", std::nullopt, false, kTokenBase, "127.0.0.2", std::nullopt},
      {"unknown token", 0, false, 7, "127.0.0.2", K::UnknownToken},
      {"from another address", 0, false, kTokenBase, "10.9.9.9", K::WrongSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context io;
    auto state = ServerState::create({}, nullptr, std::nullopt, false);
    auto sender = state->register_session(
        protocol::ClientToken{}, "user", 1, std::nullopt, protocol::Role::Member, kTokenBase,
        asio::ip::make_address(c.control_peer), OutgoingQueue::create(io.get_executor()));
    // The listener shares channel 0 and has an address, so an empty list of targets below comes
    // from the missing payload and not from a lack of recipients.
    auto listener = state->register_session(
        protocol::ClientToken{}, "user", 1, std::nullopt, protocol::Role::Member, kTokenBase + 1,
        kSource.address(), OutgoingQueue::create(io.get_executor()));
    sender->set_voice_channel(c.channel);
    sender->set_echo(c.echo);
    listener->set_voice_channel(0);
    listener->set_voice_addr(member_addr(1));
    const auto now = std::chrono::steady_clock::now();
    // A rate of 1 per second and a burst of 1: a single datagram is allowed at one instant, so
    // five headers at the same `now` would run into the limit if they counted.
    const VoiceBudget budget{1, 1};
    // Filled beforehand, so the list is empty afterwards only if routing clears it.
    std::vector<RelayTarget> targets(2);
    for (int i = 0; i < 5; ++i) {
      // Built anew each round because routing gets the buffer to write into.
      Bytes header = client_datagram(c.token, 9, {});
      const auto route = route_datagram(*state, header, kSource, now, budget, targets);
      if (c.drop) {
        ASSERT_FALSE(route.has_value());
        EXPECT_EQ(route.error().kind, *c.drop);
        continue;
      }
      ASSERT_TRUE(route.has_value()) << route.error().message();
      EXPECT_TRUE(route->targets.empty());
      EXPECT_TRUE(route->datagram.empty());
    }
    // The sender had no address at the start, so having one now means exactly that a header was
    // learned. The two dropped rows must leave it empty.
    EXPECT_EQ(sender->voice_addr().has_value(), !c.drop);
    // These rows cannot go on to the voice check: a dropped sender or one in no channel would not
    // be forwarded anyway.
    if (c.drop || !c.channel) continue;
    // The one datagram of the budget is still there for voice.
    Bytes voice = client_datagram(c.token, 10, {1});
    // Uses the same `now` as the headers, so no time has passed that could refill the budget. Had
    // any header spent from it, this would be dropped as RateLimited.
    const auto route = route_datagram(*state, voice, kSource, now, budget, targets);
    ASSERT_TRUE(route.has_value()) << route.error().message();
    // The listener counts for one, and echo adds the sender itself.
    EXPECT_EQ(route->targets.size(), c.echo ? 2u : 1u);
  }
}

// Takes IPv4, IPv6 and IPv4-mapped text alike, which the rows on mapped addresses need.
udp::endpoint at(const char* ip, unsigned short port) {
  return {asio::ip::make_address(ip), port};
}

// One sender's datagrams in order, each checked against the drop it must give: the source check
// comes before learning and spends nothing; the budget comes after learning, before the channel.
TEST(RelayRule, SourceAndBudgetTable) {
  using K = VoiceDrop::Kind;
  using std::chrono::milliseconds;
  struct Step {
    udp::endpoint from;
    std::optional<K> drop;  // none: forwarded to the listener
    // Steps are listed in the order of their times, and steps with the same time share what is
    // left of the budget.
    milliseconds at{0};     // after the first step
    // Repeats the datagram at the same instant with the same expected result, so `times` = 3 means
    // that all three must pass.
    int times = 1;
  };
  struct Case {
    const char* label;
    const char* control_peer;
    VoiceBudget budget;
    // Empty means the sender has no address yet.
    std::optional<udp::endpoint> learned;  // before the first step
    std::vector<Step> steps;
    std::optional<udp::endpoint> want_addr;  // after the last step
    // The default is the listener's channel. It stands last so that only the row without a channel
    // has to name it.
    std::optional<std::uint8_t> channel = 0;
  };
  // Shares the port of kSource and differs in the IP alone, while new_port below does the reverse.
  // Together they show that the source check looks at the IP and ignores the port.
  const udp::endpoint stranger = at("10.1.2.3", 4000);
  const udp::endpoint new_port = at("127.0.0.2", 5000);
  const VoiceBudget off{};
  // The {10, 3} row in numbers: three datagrams at 0 ms use up the burst and the fourth is
  // dropped. After 100 ms at 10 per second one is back and passes. At 199 ms only 0.99 has grown
  // back, so that one is dropped. The pause up to 60,000 ms would give 598, but the burst caps it
  // at 3, so the fourth fails again.
  const std::vector<Case> cases = {
      {"a valid token from another IP is dropped and teaches nothing",
       "127.0.0.2",
       off,
       kSource,
       {{stranger, K::WrongSource}, {at("127.0.0.3", 4000), K::WrongSource}, {kSource, {}}},
       kSource},
      {"nor does it teach a first address",
       "127.0.0.2",
       off,
       std::nullopt,
       {{stranger, K::WrongSource}},
       std::nullopt},
      {"the port may differ from the learned one",
       "127.0.0.2",
       off,
       kSource,
       {{new_port, {}}},
       new_port},
      {"an IPv4-mapped control peer accepts its IPv4 source",
       "::ffff:127.0.0.2",
       off,
       std::nullopt,
       {{stranger, K::WrongSource}, {kSource, {}}},
       kSource},
      {"an IPv4-mapped source matches an IPv4 control peer",
       "127.0.0.2",
       off,
       std::nullopt,
       {{at("::ffff:127.0.0.2", 4000), {}}},
       at("::ffff:127.0.0.2", 4000)},
      {"an IPv6 peer accepts only its own address",
       "fd00::1",
       off,
       std::nullopt,
       {{at("fd00::2", 4000), K::WrongSource}, {at("fd00::1", 4000), {}}},
       at("fd00::1", 4000)},
      {"the burst, then rate limited until time refills it",
       "127.0.0.2",
       {10, 3},
       kSource,
       {{kSource, {}, milliseconds(0), 3},
        {kSource, K::RateLimited},
        {kSource, {}, milliseconds(100)},
        {kSource, K::RateLimited, milliseconds(199)},
        // A long pause refills no more than the burst.
        {kSource, {}, milliseconds(60'000), 3},
        {kSource, K::RateLimited, milliseconds(60'000)}},
       kSource},
      {"datagrams from another IP spend none of the owner's budget",
       "127.0.0.2",
       {1, 2},
       kSource,
       {{stranger, K::WrongSource, milliseconds(0), 50},
        {kSource, {}, milliseconds(0), 2},
        {kSource, K::RateLimited}},
       kSource},
      {"a rate-limited datagram still moves the learned address",
       "127.0.0.2",
       {1, 1},
       kSource,
       {{kSource, {}}, {new_port, K::RateLimited}},
       new_port},
      {"a sender in no channel spends its budget too",
       "127.0.0.2",
       {1, 1},
       kSource,
       {{kSource, K::NoChannel}, {kSource, K::RateLimited}},
       kSource,
       std::nullopt},
      {"budget 0 is off",
       "127.0.0.2",
       {0, 0},
       kSource,
       {{kSource, {}, milliseconds(0), 1000}},
       kSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context io;
    auto state = ServerState::create({}, nullptr, std::nullopt, false);
    auto sender = state->register_session(
        protocol::ClientToken{}, "user", 1, std::nullopt, protocol::Role::Member, kTokenBase,
        asio::ip::make_address(c.control_peer), OutgoingQueue::create(io.get_executor()));
    auto listener = state->register_session(
        protocol::ClientToken{}, "user", 1, std::nullopt, protocol::Role::Member, kTokenBase + 1,
        kSource.address(), OutgoingQueue::create(io.get_executor()));
    sender->set_voice_channel(c.channel);
    if (c.learned) sender->set_voice_addr(*c.learned);
    listener->set_voice_channel(0);
    listener->set_voice_addr(member_addr(1));
    // All times are this instant plus the step's offset, so a minute passes without waiting and
    // the refill sums do not depend on how fast the test runs.
    const auto start = std::chrono::steady_clock::now();
    // Shared by all steps of a row. If routing added to the list instead of replacing it, the size
    // check below would fail at the second forwarded datagram.
    std::vector<RelayTarget> targets;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      for (int n = 0; n < step.times; ++n) {
        SCOPED_TRACE("step " + std::to_string(i) + ", datagram " + std::to_string(n));
        Bytes bytes = client_datagram(kTokenBase, 1, {5});
        const auto route =
            route_datagram(*state, bytes, step.from, start + step.at, c.budget, targets);
        if (step.drop) {
          ASSERT_FALSE(route.has_value());
          EXPECT_EQ(route.error().kind, *step.drop);
        } else {
          ASSERT_TRUE(route.has_value()) << route.error().message();
          // Must be an ASSERT, since the next line reads the first element.
          ASSERT_EQ(route->targets.size(), 1u);
          EXPECT_EQ(route->targets[0].user_id, listener->user_id);
        }
      }
    }
    // Compares optionals, so a row that wants none also proves that no address was ever set.
    EXPECT_EQ(sender->voice_addr(), c.want_addr);
  }
}

// The recipients follow every way a session's channel or address changes: joins and moves,
// Goodbye, kick, disconnect, a deleted channel and a new source port; a session gone from the
// state stays gone whatever it still sets.
TEST(RelayRule, RecipientsFollowMembership) {
  namespace cm = protocol::client;
  // Users 0 (admin), 1, 2, 3 in channel "general" (0), user 4 in none; user i has sent a header
  // from 127.0.0.1:(10000 + i). Channel "chat" (1) starts empty.
  struct World {
    // One server state with its users. Cases change it through client messages and datagrams, as
    // real clients would, so the recipients are tested together with the handler.
    test::StateFixture f;
    std::vector<SessionPtr> users;
    Bytes datagram;  // the one routed last; its route points into it
    std::vector<RelayTarget> targets;

    // Routes with the token of user `who` and no budget. The buffer is a member because the
    // returned route views it; the next send() overwrites it, so a route must be used before then.
    std::expected<RelayForward, VoiceDrop> send(std::size_t who, unsigned short port,
                                                const Bytes& payload) {
      datagram = client_datagram(users[who]->voice_token, 1, payload);
      return route_datagram(*f.state, datagram, at("127.0.0.1", port),
                            std::chrono::steady_clock::now(), {}, targets);
    }
    // Sends a header alone, which teaches the port without forwarding anything and also works for
    // a user in no channel.
    void learn(std::size_t who, unsigned short port) {
      const auto route = send(who, port, {});
      EXPECT_TRUE(route.has_value());
    }
    // `users` holds its own pointer to each session, so a case can let a kicked user go on sending
    // messages.
    void handle(std::size_t who, protocol::ClientMessage msg) {
      (void)handle_client_message(*f.state, *users[who], std::move(msg), 0);
    }
  };
  // (user, port) of each recipient.
  using Recipients = std::vector<std::pair<std::size_t, unsigned short>>;
  struct Case {
    const char* label;
    std::function<void(World&)> change;
    std::size_t sender;
    // An empty list is different from none: the sender is in a channel, but nobody else hears it.
    std::optional<Recipients> want;  // none: dropped as NoChannel
  };
  const std::vector<Case> cases = {
      {"everyone in general", [](World&) {}, 0, {{{1, 10001}, {2, 10002}, {3, 10003}}}},
      {"a member who moves away is not sent to",
       [](World& w) { w.handle(1, cm::JoinChannel{1}); },
       0,
       {{{2, 10002}, {3, 10003}}}},
      {"the moved members hear only each other",
       [](World& w) {
         w.handle(1, cm::JoinChannel{1});
         w.handle(2, cm::JoinChannel{1});
       },
       1,
       {{{2, 10002}}}},
      {"moving back lists a member once",
       [](World& w) {
         w.handle(1, cm::JoinChannel{1});
         w.handle(1, cm::JoinChannel{0});
         // Joins the channel the user is already in; the repeated join must not enter it a second
         // time.
         w.handle(1, cm::JoinChannel{0});
       },
       0,
       {{{1, 10001}, {2, 10002}, {3, 10003}}}},
      {"an address learned outside a channel counts once it joins",
       [](World& w) { w.handle(4, cm::JoinChannel{0}); },
       0,
       {{{1, 10001}, {2, 10002}, {3, 10003}, {4, 10004}}}},
      {"Goodbye leaves general",
       [](World& w) {
         w.handle(1, cm::Goodbye{});
         w.handle(2, cm::Goodbye{});
       },
       0,
       {{{3, 10003}}}},
      {"those who said Goodbye only hear each other",
       [](World& w) {
         w.handle(1, cm::Goodbye{});
         w.handle(2, cm::Goodbye{});
       },
       1,
       {{{2, 10002}}}},
      {"a kicked member",
       [](World& w) { w.handle(0, cm::Kick{w.users[2]->user_id}); },
       0,
       {{{1, 10001}, {3, 10003}}}},
      {"a kicked member that still joins stays out",
       [](World& w) {
         w.handle(0, cm::Kick{w.users[2]->user_id});
         // The kick has taken the session out of the state, but the object still accepts a
         // channel. Neither join may bring it back among the recipients.
         w.handle(2, cm::JoinChannel{1});
         w.handle(2, cm::JoinChannel{0});
       },
       0,
       {{{1, 10001}, {3, 10003}}}},
      {"a disconnected member",
       [](World& w) { w.f.state->remove_session(w.users[3]->user_id); },
       0,
       {{{1, 10001}, {2, 10002}}}},
      {"a deleted channel's members are in none",
       [](World& w) { w.handle(0, cm::DeleteChannel{0}); }, 1, std::nullopt},
      {"a new channel under a deleted one's id starts empty",
       [](World& w) {
         w.handle(0, cm::DeleteChannel{0});
         w.handle(0, cm::CreateChannel{"again", protocol::ChannelKind::Voice});
         // Confirms that the new channel really took id 0 again, without which the case would
         // prove nothing. Users 2 and 3 were in the old channel and have not joined the new one,
         // so user 1 is alone.
         ASSERT_TRUE(w.f.state->find_channel(0).has_value());
         w.handle(1, cm::JoinChannel{0});
       },
       1, Recipients{}},
      {"a new source port replaces the old one",
       [](World& w) { w.learn(2, 20002); },
       0,
       {{{1, 10001}, {2, 20002}, {3, 10003}}}},
      {"a port learned in another channel is kept on the way back",
       [](World& w) {
         w.handle(2, cm::JoinChannel{1});
         // Learned while in channel 1; the sender in channel 0 must see port 20002 once the user
         // is back, not the old 10002.
         w.learn(2, 20002);
         w.handle(2, cm::JoinChannel{0});
       },
       0,
       {{{1, 10001}, {2, 20002}, {3, 10003}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    World w;
    for (std::size_t i = 0; i < 5; ++i) {
      // User 0 must be an admin, because the cases have it kick users and delete and create
      // channels.
      w.users.push_back(w.f.add("user", i == 0 ? protocol::Role::Admin : protocol::Role::Member,
                                i < 4 ? std::optional<std::uint8_t>(0) : std::nullopt));
      w.learn(i, static_cast<unsigned short>(10000 + i));
    }
    c.change(w);
    // Sends from the port the sender was set up with, so the measurement itself changes no
    // address.
    const auto route = w.send(c.sender, static_cast<unsigned short>(10000 + c.sender), {1, 2});
    if (!c.want) {
      ASSERT_FALSE(route.has_value());
      EXPECT_EQ(route.error().kind, VoiceDrop::Kind::NoChannel);
      continue;
    }
    ASSERT_TRUE(route.has_value()) << route.error().message();
    std::vector<std::pair<std::uint32_t, udp::endpoint>> got, want;
    for (const auto& t : route->targets) got.emplace_back(t.user_id, t.addr);
    for (const auto& [user, port] : *c.want)
      want.emplace_back(w.users[user]->user_id, at("127.0.0.1", port));
    // Sorted like the table test, so order does not matter and a duplicate does.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vl::server
