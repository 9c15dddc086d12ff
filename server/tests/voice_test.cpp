// The voice relay over real UDP on loopback: drops and counters, address learning, fan-out,
// echo, failed sends and the stop signal.
#include "vl/server/voice.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <thread>

#include "support/relay_support.hpp"
#include "vl/protocol/voice.hpp"
#include "vl/runtime/log.hpp"
#include "vl/runtime/run.hpp"
#include "vl/server/control.hpp"

namespace vl::server {
namespace {

using asio::ip::udp;
using test::eventually;
using test::LoopThread;
using test::UdpPeer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kProbeChannel = 250;

Bytes client_datagram(std::uint64_t token, std::uint32_t seq, const Bytes& payload) {
  Bytes out(protocol::kClientVoiceHeader + payload.size());
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(token >> (8 * i));
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(seq >> (8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + protocol::kClientVoiceHeader);
  return out;
}

Bytes server_datagram(std::uint32_t sender, std::uint32_t seq, const Bytes& payload) {
  Bytes out(protocol::kServerVoiceHeader + payload.size());
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sender >> (8 * i));
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(seq >> (8 * i));
  for (std::size_t i = 0; i < payload.size(); ++i)
    out[protocol::kServerVoiceHeader + i] = payload[i];
  return out;
}

// A relay task on a loop thread; ends it on destruction.
struct RunningRelay {
  RunningRelay(LoopThread& loop, std::shared_ptr<VoiceSocket> socket, StatePtr state,
               std::shared_ptr<VoiceStats> stats, VoiceBudget budget = {},
               telemetry::TelemetryClient telemetry = telemetry::TelemetryClient::disabled()) {
    auto [tx, rx] = runtime::make_watch(false);
    stop = std::move(tx);
    asio::co_spawn(loop.io(),
                   voice_relay_task(std::move(socket), std::move(state), std::move(stats), budget,
                                    std::move(rx), std::move(telemetry)),
                   [ended = ended](std::exception_ptr) { ended->store(true); });
  }
  ~RunningRelay() {
    stop = {};
    eventually([this] { return ended->load(); });
  }
  runtime::WatchSender<bool> stop;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

struct Member {
  std::unique_ptr<UdpPeer> peer;
  SessionPtr session;
  std::uint64_t token = 0;
};

class RelayTest : public ::testing::Test {
 protected:
  RelayTest()
      : state_(ServerState::create({}, nullptr, std::nullopt, false)),
        socket_(*open_voice_socket(loop_.io(),
                                   udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0))),
        relay_addr_(socket_->local_endpoint()),
        relay_(std::make_unique<RunningRelay>(loop_, socket_, state_, stats_)) {
    probe_ = add(kProbeChannel, /*learn=*/true);
    probe_.session->set_echo(true);
    settle();
  }

  // A session with its own UDP peer; `learn` sends one header-only datagram while the session
  // is in no channel, so the relay knows its address before it joins. Its control connection
  // comes from `control_peer`, the peers' loopback address unless a test says otherwise.
  Member add(std::optional<std::uint8_t> channel, bool learn = true,
             asio::ip::address control_peer = asio::ip::address_v4::loopback()) {
    Member m;
    m.peer = std::make_unique<UdpPeer>();
    m.token = next_token_++;
    m.session = state_->register_session(protocol::ClientToken{}, "user", 1, std::nullopt,
                                         protocol::Role::Member, m.token, control_peer,
                                         OutgoingQueue::create(loop_.io().get_executor()));
    if (learn) {
      say(m, 0, {});
      EXPECT_TRUE(eventually([&] { return m.session->voice_addr().has_value(); }));
    }
    m.session->set_voice_channel(channel);
    if (probe_.peer) settle();
    return m;
  }

  void say(const Member& m, std::uint32_t seq, const Bytes& payload) {
    m.peer->send_to(relay_addr_, client_datagram(m.token, seq, payload));
  }
  void send_raw(UdpPeer& peer, const Bytes& bytes) { peer.send_to(relay_addr_, bytes); }

  // Waits until the relay has handled everything sent so far and returns the counts since the
  // last settle, without the probe's own datagrams. Datagrams are handled one at a time in
  // order: the probe's echo comes back after everything before it was sent, and the short
  // fence behind it is counted only after the probe's sends were counted.
  VoiceCounts settle() {
    say(probe_, 0, Bytes(1, 0x5a));
    EXPECT_TRUE(probe_.peer->recv().has_value()) << "relay did not echo the probe";
    const auto fences = stats_->drop_short.load();
    send_raw(*probe_.peer, Bytes{0});
    EXPECT_TRUE(eventually([&] { return stats_->drop_short.load() > fences; }));
    VoiceCounts c = stats_->take();
    c.packets_received -= 2;
    c.packets_forwarded -= 1;
    c.bytes_forwarded -= protocol::kServerVoiceHeader + 1;
    c.drop_short -= 1;
    return c;
  }

  // The relay's drop events, without the probe's fences.
  std::vector<log::Record> drops() const {
    std::vector<log::Record> out;
    const std::string probe = format_peer(probe_.peer->local());
    for (auto& r : capture_.records()) {
      if (r.message == "voice: dropped" && r.field("from") != probe) out.push_back(r);
    }
    return out;
  }

  log::Capture capture_;
  LoopThread loop_;
  StatePtr state_;
  std::shared_ptr<VoiceStats> stats_ = VoiceStats::create();
  std::shared_ptr<VoiceSocket> socket_;
  udp::endpoint relay_addr_;
  std::unique_ptr<RunningRelay> relay_;
  std::uint64_t next_token_ = 0x1000;
  Member probe_;
};

std::vector<log::Record> records_of(const log::Capture& capture, std::string_view message) {
  std::vector<log::Record> out;
  for (auto& r : capture.records()) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

TEST_F(RelayTest, DropsAreCountedLoggedAndAnswerNothing) {
  enum class Sender { Stranger, UnknownToken, NoChannel, WrongSource };
  struct Case {
    const char* name;
    Sender sender;
    std::size_t length;  // Stranger: raw bytes of this length
    std::uint64_t VoiceCounts::*counter;
    std::string err;
  };
  const Case cases[] = {
      {"11 bytes", Sender::Stranger, 11, &VoiceCounts::drop_short, "short datagram (11 B)"},
      {"empty", Sender::Stranger, 0, &VoiceCounts::drop_short, "short datagram (0 B)"},
      {"unknown token", Sender::UnknownToken, 0, &VoiceCounts::drop_unknown_token,
       "unknown voice token"},
      {"in no channel", Sender::NoChannel, 0, &VoiceCounts::drop_no_channel,
       "sender has no channel"},
      {"a valid token from another address", Sender::WrongSource, 0,
       &VoiceCounts::drop_wrong_source, "wrong source address"},
  };
  Member listener = add(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Member silent = add(0, /*learn=*/false);
    UdpPeer stranger;
    Member loner = add(std::nullopt, /*learn=*/false);
    // Its control connection came from elsewhere: the loopback peer holding its token is not it.
    Member impostor = add(0, /*learn=*/false, asio::ip::make_address("192.0.2.7"));
    UdpPeer* source = &stranger;
    const auto before = drops().size();
    switch (c.sender) {
      case Sender::Stranger:
        send_raw(stranger, Bytes(c.length, 0xab));
        break;
      case Sender::UnknownToken:
        send_raw(stranger, client_datagram(0xdead, 1, {1, 2}));
        break;
      case Sender::NoChannel:
        say(loner, 1, {1, 2});
        source = loner.peer.get();
        break;
      case Sender::WrongSource:
        say(impostor, 1, {1, 2});
        source = impostor.peer.get();
        break;
    }
    VoiceCounts got = settle();
    VoiceCounts want;
    want.packets_received = 1;
    want.*c.counter = 1;
    EXPECT_EQ(got, want);
    EXPECT_FALSE(source->has_pending());
    EXPECT_FALSE(listener.peer->has_pending());

    const auto dropped = drops();
    ASSERT_EQ(dropped.size(), before + 1);
    EXPECT_EQ(dropped.back().level, log::Level::Trace);
    EXPECT_EQ(dropped.back().target, kVoiceTarget);
    EXPECT_EQ(dropped.back().field("err"), c.err);
    EXPECT_EQ(dropped.back().field("from"), format_peer(source->local()));

    // Only a known token from its control peer's address teaches an address, and it does so
    // before the channel test.
    EXPECT_FALSE(silent.session->voice_addr().has_value());
    EXPECT_FALSE(impostor.session->voice_addr().has_value());
    if (c.sender == Sender::NoChannel) {
      EXPECT_EQ(loner.session->voice_addr(), loner.peer->local());
    } else {
      EXPECT_FALSE(loner.session->voice_addr().has_value());
    }
  }
}

TEST_F(RelayTest, ForwardsRewrittenDatagramToChannelMembersWithAddress) {
  Member a = add(0);
  Member b = add(0);
  Member never_sent = add(0, /*learn=*/false);
  Member elsewhere = add(1);

  struct Case {
    std::size_t payload;
    std::size_t forwarded;  // bytes that reach the listener
  };
  // 2000 bytes on the wire: only the first 1500 are handled.
  const Case cases[] = {{3, 11}, {1, 9}, {2000 - 12, 1496}};
  std::uint32_t seq = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    say(a, seq, payload);
    const VoiceCounts got = settle();
    EXPECT_EQ(got.packets_received, 1u);
    EXPECT_EQ(got.packets_forwarded, 1u);
    EXPECT_EQ(got.bytes_forwarded, c.forwarded);
    EXPECT_FALSE(got.any_drop());

    auto heard = b.peer->recv();
    ASSERT_TRUE(heard);
    payload.resize(c.forwarded - protocol::kServerVoiceHeader);
    EXPECT_EQ(*heard, server_datagram(a.session->user_id, seq, payload));
    EXPECT_FALSE(a.peer->has_pending());           // echo off
    EXPECT_FALSE(never_sent.peer->has_pending());  // no address learned
    EXPECT_FALSE(elsewhere.peer->has_pending());
    ++seq;
  }
}

TEST_F(RelayTest, DatagramsReceivedTogetherReachEveryMemberInOrder) {
  Member a = add(0);
  Member b = add(0);
  Member c = add(0);
  // The loop is held while the datagrams queue up, so the relay takes them in one receive.
  std::atomic<bool> held{false}, release{false};
  asio::post(loop_.io(), [&] {
    held = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  say(a, 1, {1});
  say(b, 2, {2, 2, 2});
  say(a, 3, {3, 3});
  release = true;
  const VoiceCounts got = settle();
  EXPECT_EQ(got.packets_received, 3u);
  EXPECT_EQ(got.packets_forwarded, 6u);
  EXPECT_EQ(got.bytes_forwarded, 2u * 9u + 2u * 11u + 2u * 10u);
  const Bytes a1 = server_datagram(a.session->user_id, 1, {1});
  const Bytes b2 = server_datagram(b.session->user_id, 2, {2, 2, 2});
  const Bytes a3 = server_datagram(a.session->user_id, 3, {3, 3});
  EXPECT_EQ(c.peer->recv(), a1);
  EXPECT_EQ(c.peer->recv(), b2);
  EXPECT_EQ(c.peer->recv(), a3);
  EXPECT_EQ(b.peer->recv(), a1);
  EXPECT_EQ(b.peer->recv(), a3);
  EXPECT_EQ(a.peer->recv(), b2);
  EXPECT_FALSE(a.peer->has_pending());
  EXPECT_FALSE(b.peer->has_pending());
}

// The header alone keeps a listener reachable: its address is learned (also a new port, also
// in no channel), and then it ends: received, but no drop, no echo, nobody gets it.
TEST_F(RelayTest, AHeaderAloneTeachesTheAddressAndGoesNowhere) {
  Member a = add(0);
  Member b = add(0);
  Member loner = add(std::nullopt, /*learn=*/false);
  a.session->set_echo(true);
  a.peer = std::make_unique<UdpPeer>();
  const auto drops_before = drops().size();
  for (Member* m : {&a, &loner}) {
    SCOPED_TRACE(m == &a ? "in a channel, echo on" : "in no channel");
    say(*m, 5, {});
    VoiceCounts want;
    want.packets_received = 1;
    EXPECT_EQ(settle(), want);
    EXPECT_EQ(m->session->voice_addr(), m->peer->local());
  }
  EXPECT_EQ(drops().size(), drops_before);
  EXPECT_FALSE(a.peer->has_pending());
  EXPECT_FALSE(b.peer->has_pending());
  EXPECT_FALSE(loner.peer->has_pending());
  // The new address is the one voice goes to.
  say(b, 6, {1});
  settle();
  EXPECT_EQ(a.peer->recv(), server_datagram(b.session->user_id, 6, {1}));
}

TEST_F(RelayTest, EchoReturnsOwnVoiceOnlyWhileOn) {
  Member a = add(3);
  for (bool echo : {true, false, true}) {
    SCOPED_TRACE(echo);
    a.session->set_echo(echo);
    say(a, 42, {9, 9});
    const VoiceCounts got = settle();
    EXPECT_EQ(got.packets_forwarded, echo ? 1u : 0u);
    EXPECT_FALSE(got.any_drop());
    if (echo) {
      auto back = a.peer->recv();
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, server_datagram(a.session->user_id, 42, {9, 9}));
    } else {
      EXPECT_FALSE(a.peer->has_pending());
    }
  }
}

TEST_F(RelayTest, LeavingMarkIsAChannelOfItsOwn) {
  Member a = add(kLeavingMark);
  Member b = add(kLeavingMark);
  Member c = add(0);
  say(a, 1, {5});
  EXPECT_EQ(settle().packets_forwarded, 1u);
  EXPECT_EQ(b.peer->recv(), server_datagram(a.session->user_id, 1, {5}));
  EXPECT_FALSE(c.peer->has_pending());
  EXPECT_FALSE(a.peer->has_pending());
}

TEST_F(RelayTest, NewSourcePortReplacesTheLearnedAddress) {
  Member a = add(0);
  Member b = add(0);
  auto old_peer = std::move(a.peer);
  a.peer = std::make_unique<UdpPeer>();
  say(a, 1, {7});
  settle();
  EXPECT_EQ(a.session->voice_addr(), a.peer->local());
  ASSERT_TRUE(b.peer->recv());

  say(b, 2, {4});
  settle();
  EXPECT_EQ(a.peer->recv(), server_datagram(b.session->user_id, 2, {4}));
  EXPECT_FALSE(old_peer->has_pending());
}

TEST_F(RelayTest, FailedSendSkipsOnlyThatRecipient) {
  Member a = add(0);
  Member b = add(0);
  Member c = add(0);
  Member d = add(0);
  // A broadcast address without SO_BROADCAST: the kernel refuses the send.
  d.session->set_voice_addr(udp::endpoint(asio::ip::address_v4::broadcast(), 9));
  for (std::uint32_t seq : {1u, 2u}) {
    say(a, seq, {1});
    const VoiceCounts got = settle();
    EXPECT_EQ(got.packets_forwarded, 2u);
    EXPECT_EQ(got.bytes_forwarded, 2u * 9u);
    EXPECT_EQ(b.peer->recv(), server_datagram(a.session->user_id, seq, {1}));
    EXPECT_EQ(c.peer->recv(), server_datagram(a.session->user_id, seq, {1}));
  }
  const auto failures = records_of(capture_, "voice: send_to");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].level, log::Level::Trace);
  EXPECT_EQ(failures[0].field("user_id"), std::to_string(d.session->user_id));
  EXPECT_FALSE(failures[0].field("err").empty());
}

// The budget on the relay itself: beyond the burst a sender's datagrams are dropped, counted and
// logged, and the ones within it still reach the channel. (The refill is in the rule's table.)
TEST(RelayBudget, DatagramsBeyondTheBurstAreDroppedAndCounted) {
  log::Capture capture;
  LoopThread loop;
  auto state = ServerState::create({}, nullptr, std::nullopt, false);
  auto stats = VoiceStats::create();
  auto socket =
      *open_voice_socket(loop.io(), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const udp::endpoint relay_addr = socket->local_endpoint();
  // One token a second: no refill worth a datagram while the five are handled.
  RunningRelay relay(loop, socket, state, stats, VoiceBudget{1, 3});
  UdpPeer speaker_peer, listener_peer;
  auto join = [&](std::uint64_t token) {
    auto s = state->register_session(
        protocol::ClientToken{}, "user", 1, std::nullopt, protocol::Role::Member, token,
        asio::ip::address_v4::loopback(), OutgoingQueue::create(loop.io().get_executor()));
    s->set_voice_channel(0);
    return s;
  };
  auto speaker = join(0x77);
  auto listener = join(0x78);
  listener->set_voice_addr(listener_peer.local());

  // Header-only datagrams spend nothing of the budget.
  for (int i = 0; i < 10; ++i) speaker_peer.send_to(relay_addr, client_datagram(0x77, 0, {}));
  for (std::uint8_t seq = 1; seq <= 5; ++seq)
    speaker_peer.send_to(relay_addr, client_datagram(0x77, seq, {seq}));
  // The copies of a batch are counted when the batch has been sent, after its drops.
  ASSERT_TRUE(eventually([&] {
    return stats->drop_rate_limited.load() == 2 && stats->packets_forwarded.load() == 3;
  }));
  VoiceCounts want;
  want.packets_received = 15;
  want.packets_forwarded = 3;
  want.bytes_forwarded = 3 * (protocol::kServerVoiceHeader + 1);
  want.drop_rate_limited = 2;
  EXPECT_EQ(stats->take(), want);
  for (std::uint8_t seq = 1; seq <= 3; ++seq)
    EXPECT_EQ(listener_peer.recv(), server_datagram(speaker->user_id, seq, {seq}));
  EXPECT_FALSE(listener_peer.has_pending());
  const auto dropped = records_of(capture, "voice: dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].field("err"), "rate limited");
  EXPECT_EQ(dropped[0].field("from"), format_peer(speaker_peer.local()));
}

// A flood never holds the loop: the relay yields after each receive batch, so the control
// connections sharing its loop get their turns. Everything runs on this thread's loop, in order.
TEST(RelayYield, OtherWorkOnTheLoopRunsBetweenReceiveBatches) {
  asio::io_context io;
  auto socket = *open_voice_socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto stats = VoiceStats::create();
  // Queued before the relay starts: without a yield it would take all of them in one turn.
  constexpr std::uint64_t kFlood = 100;
  UdpPeer flood;
  for (std::uint64_t i = 0; i < kFlood; ++i) flood.send_to(socket->local_endpoint(), Bytes{1});

  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  bool ended = false;
  asio::co_spawn(
      io,
      voice_relay_task(socket, ServerState::create({}, nullptr, std::nullopt, false), stats,
                       VoiceBudget{}, std::move(stop_rx), telemetry::TelemetryClient::disabled()),
      [&](std::exception_ptr) { ended = true; });
  std::optional<std::uint64_t> seen;
  asio::post(io, [&] {
    seen = stats->packets_received.load();
    stop_tx.send(true);
  });
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(ended);
  ASSERT_TRUE(seen.has_value());
  EXPECT_GT(*seen, 0u);  // the relay had its turn first
  EXPECT_LT(*seen, kFlood);
}

TEST(RelayStop, EndsOnSignalOrWhenTheSenderIsGone) {
  for (bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender);
    log::Capture capture;
    LoopThread loop;
    auto socket =
        *open_voice_socket(loop.io(), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    RunningRelay relay(loop, socket, ServerState::create({}, nullptr, std::nullopt, false),
                       VoiceStats::create());
    ASSERT_TRUE(eventually(
        [&] { return capture.contains(log::Level::Debug, kVoiceTarget, "voice: ready"); }));
    EXPECT_FALSE(relay.ended->load());
    if (drop_sender) {
      relay.stop = {};
    } else {
      relay.stop.send(true);
    }
    EXPECT_TRUE(eventually([&] { return relay.ended->load(); }));
    EXPECT_TRUE(capture.contains(log::Level::Debug, kVoiceTarget, "voice: shutdown received"));
  }
}

TEST(RelayStart, UnreadableLocalAddressEndsWithAnErrorReport) {
  log::Capture capture;
  test::TempDir dir;
  auto sink = std::make_shared<test::RecordingSink>();
  asio::io_context io;
  auto telemetry = test::recording_client(io.get_executor(), sink, dir);
  auto unopened = std::make_shared<VoiceSocket>(io);
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  ASSERT_TRUE(runtime::run_to_completion(
      io, voice_relay_task(unopened, ServerState::create({}, nullptr, std::nullopt, false),
                           VoiceStats::create(), VoiceBudget{}, std::move(stop_rx), telemetry)));
  ASSERT_TRUE(runtime::run_to_completion(io, telemetry.shutdown()));

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, telemetry::EventKind::Error);
  EXPECT_EQ(events[0].level, telemetry::EventLevel::Error);
  ASSERT_TRUE(events[0].message);
  EXPECT_TRUE(events[0].message->starts_with("voice task: ")) << *events[0].message;
  EXPECT_GT(events[0].message->size(), std::string_view("voice task: ").size());
  EXPECT_TRUE(capture.contains(log::Level::Error, "voice_lumna_server", "voice task"));
}

TEST(VoiceDropText, DisplayTexts) {
  EXPECT_EQ((VoiceDrop{VoiceDrop::Kind::ShortDatagram, 11}.message()), "short datagram (11 B)");
  EXPECT_EQ((VoiceDrop{VoiceDrop::Kind::UnknownToken, 0}.message()), "unknown voice token");
  EXPECT_EQ((VoiceDrop{VoiceDrop::Kind::NoChannel, 0}.message()), "sender has no channel");
  EXPECT_EQ((VoiceDrop{VoiceDrop::Kind::RateLimited, 0}.message()), "rate limited");
  EXPECT_EQ((VoiceDrop{VoiceDrop::Kind::WrongSource, 0}.message()), "wrong source address");
}

}  // namespace
}  // namespace vl::server
