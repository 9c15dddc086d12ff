// The control session over real QUIC on loopback.
#include "vl/server/control_quic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <map>
#include <set>

#include "support/messages.hpp"
#include "vl/protocol/format.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/quic/tls.hpp"
#include "vl/runtime/log.hpp"
#include "vl/server/control.hpp"
#include "vl/server/identity.hpp"
#include "vl/testing/loopback_quic.hpp"
#include "vl/testing/run.hpp"

namespace vl::server {
namespace {

namespace proto = vl::protocol;
namespace sm = vl::protocol::server;
namespace cm = vl::protocol::client;
using namespace std::chrono_literals;
using asio::ip::udp;
using test::hello;
using vl::test::loopback;
using vl::test::sleep_for;

// A pair of handles to one connection and its control stream. Copies are handed to reading and
// writing tasks, while the test keeps its own to send on and to close, and both work on the same
// connection.
struct Client {
  quic::Connection connection;
  quic::Stream stream;
};

class QuicControlTest : public ::testing::Test {
 protected:
  // Builds the server side, one client endpoint and the shared state, then queues the accept loop
  // on `io`. Nothing is accepted yet at the end of the constructor, because the loop gets its
  // turns only while a test drives `io` through run().
  QuicControlTest() {
    EXPECT_TRUE(quic::install_crypto_provider());
    auto ep =
        quic::Endpoint::server(io, loopback(), vl::test::server_config(vl::test::self_signed()));
    EXPECT_TRUE(ep.has_value());
    server.emplace(*ep);
    client_ep.emplace(*quic::Endpoint::client(io, loopback()));
    client_config = vl::test::client_config();
    storage = *Storage::open_in_memory();
    // The last argument makes loopback peers admins without a token, which is why tests here can
    // kick after a plain hello(). Channel 0 is the voice channel the tests join, and channel 1 is
    // the threaded one they subscribe and post to.
    state = ServerState::create(
        {{"general", proto::ChannelKind::Voice, 0}, {"chat", proto::ChannelKind::Threaded, 1}},
        storage, std::vector{sha256_hex("root")}, true);
    // The sending half stays in the fixture so that the destructor can stop the loop; the
    // receiving half is moved into the accept loop.
    auto [tx, rx] = runtime::make_watch(false);
    stop_tx = std::move(tx);
    options.kick_grace = 500ms;
    // The lambda holds its own reference to the skew, so a copy of `options` follows the same
    // shifted clock. Adding a second to `*budget_skew` moves the budgets on, while the timeouts
    // and graces still run in real time.
    options.now = [skew = budget_skew] { return std::chrono::steady_clock::now() + *skew; };
    asio::co_spawn(io,
                   accept_loop(*server, std::move(rx), telemetry::TelemetryClient::disabled(),
                               state, 5051, options),
                   [this](std::exception_ptr) { accept_done = true; });
  }

  // Order matters here: the loop is told to stop, the endpoint is closed, and then `io` runs for
  // another 50 ms so that the server's tasks can see both and wind up while the state and storage
  // still exist.
  ~QuicControlTest() override {
    stop_tx.send(true);
    server->close(0, "server shutdown");
    run([this]() -> asio::awaitable<void> { co_await sleep_for(50ms); });
  }

  // Runs `body` until it ends (at most 60 s).
  void run(std::function<asio::awaitable<void>()> body) {
    // A timeout is a fatal failure inside this helper, which means it returns from the helper and
    // not from the test. Code after a run() call therefore still executes, and the tests that loop
    // over rounds check HasFailure() before starting the next one.
    ASSERT_TRUE(vl::test::run(io, std::move(body), 60s));
  }

  // Opens the connection and its control stream but sends no Hello, so the caller decides whether
  // the handshake that follows is a good one or one to be refused.
  asio::awaitable<Client> connect() {
    auto c = co_await client_ep->connect(server->local_address(), "localhost", client_config);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    auto s = c->open_bi();
    EXPECT_TRUE(s.has_value());
    co_return Client{*c, *s};
  }

  // The message is taken by reference and used across a suspension, so the caller must keep it
  // alive until the send has completed. The callers pass named locals for that reason.
  static asio::awaitable<void> send(Client& c, const proto::ClientMessage& m) {
    auto w = co_await proto::write_frame(c.stream, m);
    EXPECT_TRUE(w.has_value());
  }
  // An error means that no further frame could be read, which is how the tests notice the end of
  // the stream.
  static asio::awaitable<std::expected<proto::ServerMessage, proto::FrameError>> recv(Client& c) {
    co_return co_await proto::read_frame<proto::ServerMessage>(c.stream);
  }
  // Skips frames until one of type T arrives.
  template <class T>
  static asio::awaitable<std::optional<T>> recv_until(Client& c) {
    // Frames of other types are dropped for good, so waits must be written in the order the server
    // sends. It returns nullopt once a read fails; if the stream stays open and no T comes, only
    // the 60 s limit of run() ends the wait.
    for (;;) {
      auto m = co_await recv(c);
      if (!m) co_return std::nullopt;
      if (auto* t = std::get_if<T>(&*m)) co_return *t;
    }
  }
  // Arguments of a co_await must be named: GCC 12 destroys temporaries there twice.
  asio::awaitable<sm::Welcome> admit(Client& c, const proto::ClientMessage& h) {
    // Welcome has to be the very first frame after the Hello, hence a plain recv and not
    // recv_until. On anything else a failure is recorded and a default Welcome returned, so the
    // caller goes on with empty identity data instead of reading the wrong alternative.
    co_await send(c, h);
    auto w = co_await recv(c);
    EXPECT_TRUE(w && std::holds_alternative<sm::Welcome>(*w));
    co_return w&& std::holds_alternative<sm::Welcome>(*w) ? std::get<sm::Welcome>(*w)
                                                          : sm::Welcome{};
  }

  // Declared first, so it is constructed before the endpoints that are built on it and destroyed
  // after them.
  asio::io_context io;
  std::optional<quic::Endpoint> server;
  std::optional<quic::Endpoint> client_ep;
  quic::ClientConfig client_config;
  std::shared_ptr<Storage> storage;
  StatePtr state;
  runtime::WatchSender<bool> stop_tx;
  // Added to the budgets' clock: a test lets their time pass without waiting for it.
  std::shared_ptr<std::chrono::nanoseconds> budget_skew =
      std::make_shared<std::chrono::nanoseconds>(0);
  ControlOptions options;
  bool accept_done = false;
};

TEST_F(QuicControlTest, WelcomeAndEveryoneAdminOnLoopback) {
  run([this]() -> asio::awaitable<void> {
    auto c = co_await connect();
    const proto::ClientMessage h_w = hello("Ann", 1);
    auto w = co_await admit(c, h_w);
    // User ids are handed out from 1, and this is the first admission in a fresh state.
    EXPECT_EQ(w.identity.user_id, 1u);
    // Ann sent no admin token; the role comes from the everyone-admin setting together with her
    // loopback address.
    EXPECT_EQ(w.role, proto::Role::Admin);
    // The same 5051 that the constructor passed to the accept loop, handed on to the client.
    EXPECT_EQ(w.voice_port, 5051);
    EXPECT_EQ(w.channels.size(), 2u);
    {
      const proto::ClientMessage m_ = cm::Ping{3};
      co_await send(c, m_);
    }
    // Read with recv and not recv_until, so the test also shows that nothing else is sent between
    // the Welcome and the Pong.
    auto pong = co_await recv(c);
    EXPECT_TRUE(pong && *pong == proto::ServerMessage(sm::Pong{3}));
  });
}

TEST_F(QuicControlTest, RefusalsArriveBeforeTheConnectionCloses) {
  ASSERT_TRUE(storage->ban(hello("x", 0xBB).client_token, "Mallory"));
  run([this]() -> asio::awaitable<void> {
    // Ten rounds of two refused clients make twenty connections. The point is the order of two
    // events close together, the Error frame and the close, and a single pass could get it right
    // by luck.
    for (int i = 0; i < 10; ++i) {
      // Two different grounds for refusal: Ann speaks protocol version 3, and Mallory presents the
      // token banned above.
      const std::vector<cm::Hello> hellos{hello("Ann", 1, std::nullopt, 3), hello("Mallory", 0xBB)};
      for (const auto& h : hellos) {
        auto c = co_await connect();
        const proto::ClientMessage m_ = h;
        co_await send(c, m_);
        auto m = co_await recv(c);
        EXPECT_TRUE(m && std::holds_alternative<sm::Error>(*m))
            << (m ? fmt::format("{}", *m) : m.error().message());
        // After its one Error the server sends nothing more, so the second read must fail. If it
        // returned a frame, the refused client would still be talking to a live session.
        auto end = co_await recv(c);
        EXPECT_FALSE(end.has_value());
      }
    }
  });
  // A refused handshake must not leave an entry behind, in twenty attempts not even one.
  EXPECT_TRUE(state->all_sessions().empty());
}

TEST_F(QuicControlTest, LeavingTellsTheChannelAndKickedNonReaderIsClosed) {
  run([this]() -> asio::awaitable<void> {
    auto admin = co_await connect();
    auto bob = co_await connect();
    auto tim = co_await connect();
    {
      const proto::ClientMessage h_ = hello("Root", 1);
      co_await admit(admin, h_);
    }
    const proto::ClientMessage h_wb = hello("Bob", 2);
    auto wb = co_await admit(bob, h_wb);
    const proto::ClientMessage h_wt = hello("Tim", 3);
    auto wt = co_await admit(tim, h_wt);
    // All three share channel 0, because UserLeft goes to a channel's members and the admin has to
    // hear about both departures. Tim's replies are left unread from here on.
    for (Client* c : {&admin, &bob, &tim}) {
      const proto::ClientMessage m_ = cm::JoinChannel{0};
      co_await send(*c, m_);
    }
    EXPECT_TRUE(co_await recv_until<sm::ChannelState>(admin));
    EXPECT_TRUE(co_await recv_until<sm::ChannelState>(bob));

    // Bob leaves without Goodbye.
    bob.connection.close(0, "client shutdown");
    // Skips the UserJoined frames of the others that may still be waiting ahead of this one.
    auto left = co_await recv_until<sm::UserLeft>(admin);
    EXPECT_TRUE(left && left->user_id == wb.identity.user_id && left->channel_id == 0);

    // Tim stops reading while the admin fills its windows with chat.
    {
      const proto::ClientMessage m_ = cm::SubscribeChat{1};
      co_await send(tim, m_);
    }
    {
      const proto::ClientMessage m_ = cm::SubscribeChat{1};
      co_await send(admin, m_);
    }
    // The history is the reply to the subscription, so once it is here the admin is certain to see
    // the posts that follow.
    EXPECT_TRUE(co_await recv_until<sm::MessageHistory>(admin));
    const std::string body(4000, 'x');
    // 120 posts of 4000 bytes are 480,000 bytes: more than a 256 KiB stream window takes, yet
    // below the 1 MiB bound on what is held for a client. Tim is thus stuck but still a session
    // when the kick comes, and it is the kick that ends him.
    for (int i = 0; i < 120; ++i) {
      *budget_skew += 1s;  // one post a second is within every budget
      {
        const proto::ClientMessage m_ = cm::PostMessage{1, std::nullopt, body};
        co_await send(admin, m_);
      }
      // Waiting for the admin's own copy keeps the posts one at a time and the admin's stream
      // drained, so the admin does not turn into a slow reader too.
      EXPECT_TRUE(co_await recv_until<sm::MessagePosted>(admin));
    }
    {
      const proto::ClientMessage m_ = cm::Kick{wt.identity.user_id};
      co_await send(admin, m_);
    }
    left = co_await recv_until<sm::UserLeft>(admin);
    EXPECT_TRUE(left && left->user_id == wt.identity.user_id);
    // The session is out of the state by the time the channel hears of it. The connection itself
    // may live on for the kick grace, which is why its end is awaited separately below.
    EXPECT_EQ(state->session_by_id(wt.identity.user_id), nullptr);
    // Tim never reads, so the close cannot depend on him taking his last frames. This wait hangs
    // until the limit of run() if the server holds on to him.
    co_await tim.connection.closed();
    EXPECT_TRUE(tim.connection.error().has_value());
  });
}

TEST_F(QuicControlTest, ClientThatStopsReadingIsEndedWhileOthersChat) {
  run([this]() -> asio::awaitable<void> {
    auto chatty = co_await connect();
    auto slow = co_await connect();
    const proto::ClientMessage h_chatty = hello("Chatty", 1);
    co_await admit(chatty, h_chatty);
    const proto::ClientMessage h_slow = hello("Slow", 2);
    co_await admit(slow, h_slow);
    const proto::ClientMessage subscribe = cm::SubscribeChat{1};
    co_await send(slow, subscribe);
    co_await send(chatty, subscribe);
    EXPECT_TRUE(co_await recv_until<sm::MessageHistory>(chatty));
    const proto::ClientMessage post = cm::PostMessage{1, std::nullopt, std::string(4000, 'x')};
    int posts = 0;
    // Leaves the loop as soon as the server has dropped the slow client and the session count
    // falls from 2 to 1. The cap of 1500 only keeps the test finite should that never happen, and
    // the check on `posts` would then fail.
    for (; posts < 1500 && state->all_sessions().size() == 2; ++posts) {
      *budget_skew += 1s;
      co_await send(chatty, post);
      // The chatty client takes its own copy of each post, so of the two subscribers only the slow
      // one builds up a backlog.
      EXPECT_TRUE(co_await recv_until<sm::MessagePosted>(chatty));
    }
    // 1 MiB held for it, queued or unacknowledged, plus what its 256 KiB stream window took:
    // about 330 posts. (Counting only the queue, the stream's own 2 MiB would come on top.)
    EXPECT_LE(posts, 400);
    co_await slow.connection.closed();
    // One session is left, and the round trip after it shows that it is the chatty one and still
    // being served.
    EXPECT_EQ(state->all_sessions().size(), 1u);
    const proto::ClientMessage ping = cm::Ping{1};
    co_await send(chatty, ping);
    EXPECT_TRUE(co_await recv_until<sm::Pong>(chatty));
  });
}

// What one client got, read by a task of its own until its stream ends.
struct Tally {
  int chat = 0;     // MessagePosted and MessageEdited
  int refused = 0;  // "too many requests"
  int other_errors = 0;
  std::uint64_t pong = 0;                            // the last Pong's nonce
  std::map<std::uint32_t, std::uint64_t> posted_by;  // author's user id: id of their last post
  bool ended = false;
};

// Both parameters are taken by value: the coroutine runs detached, and its own handles and share
// of the tally stay valid even when the round that started it returns early. Once it is running,
// the test must not read from the same stream, or the two would split the frames between them.
asio::awaitable<void> keep_reading(Client c, std::shared_ptr<Tally> t) {
  for (;;) {
    auto m = co_await proto::read_frame<proto::ServerMessage>(c.stream);
    if (!m) break;
    if (const auto* p = std::get_if<sm::MessagePosted>(&*m)) {
      ++t->chat;
      // Overwrites the earlier id, so the entry names the author's latest post, while the size of
      // the map tells how many different authors have been seen.
      t->posted_by[p->msg.user_id] = p->msg.id;
    } else if (std::holds_alternative<sm::MessageEdited>(*m)) {
      ++t->chat;
    } else if (const auto* e = std::get_if<sm::Error>(&*m)) {
      // The conditional picks one of the two counters and the increment applies to it. Keeping
      // budget refusals apart lets the tests demand zero errors of any other sort.
      ++(e->message == "too many requests" ? t->refused : t->other_errors);
    } else if (const auto* pong = std::get_if<sm::Pong>(&*m)) {
      t->pong = pong->nonce;
    }
  }
  // Set when a read fails, whichever side caused it. For a reader the tests expect it to stay
  // false until they close the connections themselves.
  t->ended = true;
}

// Frames written back to back in one write, as a flooding client sends them.
std::vector<std::uint8_t> frames(const std::vector<proto::ClientMessage>& msgs) {
  std::vector<std::uint8_t> out;
  for (const auto& m : msgs) {
    auto f = proto::encode_frame(m);
    EXPECT_TRUE(f.has_value());
    // A message that does not encode is recorded as a failure and left out, so the bytes returned
    // still form whole frames.
    if (f) out.insert(out.end(), f->begin(), f->end());
  }
  return out;
}

// Bursts of posts and edits within the control budget, from one member or five at once, end no
// subscriber that reads, and an honest member's post during them is served; a subscriber that
// does not read is still ended once the posts go on at the posters' budget.
TEST_F(QuicControlTest, ChatBurstsEndNoReader) {
  const std::string body(4096, 'x');
  // 495 posts and 495 edits are 990 requests; the flooder's first post and the closing Ping bring
  // it to 992. Staying below 1000 keeps the general request budget out of play, so the refusals
  // counted later come from the chat budget.
  constexpr int kPerKind = 495;  // posts, then as many edits: with the rest, within 1000 requests
  // Runs on across both rounds, because the storage does too: round one uses 10 to 15 and round
  // two 16 to 25, so no client takes over the token of an earlier one.
  std::uint8_t token = 10;
  for (const int posters : {1, 5}) {
    SCOPED_TRACE(fmt::format("{} posting at once", posters));
    run([&]() -> asio::awaitable<void> {
      std::vector<Client> readers, flooders;
      std::vector<std::shared_ptr<Tally>> reader_tallies, flooder_tallies;
      std::vector<std::uint32_t> flooder_ids, reader_ids;
      const proto::ClientMessage subscribe = cm::SubscribeChat{1};
      for (int i = 0; i < 4; ++i) {  // three readers and the honest member, who reads too
        readers.push_back(co_await connect());
        const proto::ClientMessage h = hello("Reader", token++);
        reader_ids.push_back((co_await admit(readers.back(), h)).identity.user_id);
        co_await send(readers.back(), subscribe);
        reader_tallies.push_back(std::make_shared<Tally>());
        asio::co_spawn(io, keep_reading(readers.back(), reader_tallies.back()), asio::detached);
      }
      // A reference into the vector, valid only because the last push_back is already done; adding
      // another reader after this could move the elements and leave it dangling.
      Client& honest = readers.back();
      const auto& honest_got = *reader_tallies.back();
      // Subscribed like the readers but given no keep_reading task, so after its Welcome nothing
      // takes what the server sends it.
      auto deaf = co_await connect();
      const proto::ClientMessage h_deaf = hello("Deaf", token++);
      const auto deaf_id = (co_await admit(deaf, h_deaf)).identity.user_id;
      co_await send(deaf, subscribe);
      for (int i = 0; i < posters; ++i) {
        flooders.push_back(co_await connect());
        const proto::ClientMessage h = hello("Flood", token++);
        flooder_ids.push_back((co_await admit(flooders.back(), h)).identity.user_id);
        flooder_tallies.push_back(std::make_shared<Tally>());
        asio::co_spawn(io, keep_reading(flooders.back(), flooder_tallies.back()), asio::detached);
      }
      // Four readers, the deaf client and the posters: 6 sessions in the first round, 10 in the
      // second. Later checks compare with this number to see exactly who was lost.
      const std::size_t sessions = state->all_sessions().size();
      // Each flooder's own message to edit.
      const proto::ClientMessage post = cm::PostMessage{1, std::nullopt, body};
      for (auto& f : flooders) co_await send(f, post);
      const auto& first_reader = *reader_tallies.front();
      // A wait that fails ends the round: what follows depends on it.
      const bool own_posted = co_await vl::test::co_eventually(
          [&] { return first_reader.posted_by.size() == flooder_ids.size(); }, 30s);
      EXPECT_TRUE(own_posted);
      if (!own_posted) co_return;
      // Chat frames each reader should have by now, one from each flooder. The count is carried
      // forward through the whole round.
      int expected = posters;

      for (int i = 0; i < posters; ++i) {
        std::vector<proto::ClientMessage> burst(kPerKind, post);
        // Each flooder edits the message it posted itself, whose id comes from what a reader saw,
        // since the flooders' own tallies are not consulted for it.
        const proto::ClientMessage edit = cm::EditMessage{
            first_reader.posted_by.at(flooder_ids[static_cast<std::size_t>(i)]), body};
        burst.insert(burst.end(), kPerKind, edit);
        // Requests on one stream are answered in order, so the Pong for this last frame says that
        // the whole burst before it has been accepted or refused.
        burst.push_back(cm::Ping{1});
        // Spawned rather than awaited, so the flooders write at the same time. The lambda captures
        // nothing and takes its data as parameters, which are copied into the coroutine frame;
        // captures would die with the temporary lambda while the write is still going on.
        asio::co_spawn(
            io,
            [](Client c, std::vector<std::uint8_t> bytes) -> asio::awaitable<void> {
              auto w = co_await c.stream.write_all(bytes);
              EXPECT_TRUE(w.has_value());
            }(flooders[static_cast<std::size_t>(i)], frames(burst)),
            asio::detached);
      }
      co_await send(honest, post);
      const bool answered = co_await vl::test::co_eventually(
          [&] {
            return std::ranges::all_of(flooder_tallies, [](auto& t) { return t->pong == 1; });
          },
          30s);
      EXPECT_TRUE(answered);
      if (!answered) co_return;
      ++expected;  // the honest post
      for (const auto& t : flooder_tallies) {
        // The flooders were held back, the others were not.
        EXPECT_GT(t->refused, 0);
        EXPECT_EQ(t->other_errors, 0);
        // Of the 990 posts and edits, those not refused are broadcast once each. With one flooder
        // and 100 refusals the readers should end at 1 + 1 + 890 = 892 chat frames.
        expected += 2 * kPerKind - t->refused;
      }
      // `expected` is captured by reference, so the same check serves again below after the count
      // has grown. It demands equality: a lost frame and a doubled one both fail it.
      auto all_read = [&] {
        return std::ranges::all_of(reader_tallies, [&](auto& t) { return t->chat == expected; });
      };
      const bool burst_read = co_await vl::test::co_eventually(all_read, 30s);
      EXPECT_TRUE(burst_read) << expected;
      if (!burst_read) co_return;
      EXPECT_TRUE(honest_got.posted_by.contains(reader_ids.back()));
      EXPECT_EQ(honest_got.refused + honest_got.other_errors, 0);
      // Nobody has been ended by the burst, not even the deaf client, whose backlog has not yet
      // reached its bound.
      EXPECT_EQ(state->all_sessions().size(), sessions);

      // The posts go on at the budget's pace: the reader that stops reading is ended, no other.
      for (int round = 0; round < 400 && state->session_by_id(deaf_id); ++round) {
        *budget_skew += 1s;
        // Three posts of 4 KiB in each simulated second stay within a single session's chat rate,
        // so none is refused and the full 3 * posters can be added to the count.
        for (auto& f : flooders)
          for (int k = 0; k < 3; ++k) co_await send(f, post);
        expected += 3 * posters;
        // Also satisfied once the deaf session is gone, which ends the loop; the readers' final
        // count is then checked after it.
        const bool read = co_await vl::test::co_eventually(
            [&] { return all_read() || !state->session_by_id(deaf_id); }, 30s);
        EXPECT_TRUE(read) << expected;
        if (!read) co_return;
      }
      // Guards against the loop running out at 400 rounds with the deaf client still held.
      EXPECT_EQ(state->session_by_id(deaf_id), nullptr);
      EXPECT_TRUE(co_await vl::test::co_eventually(all_read, 30s)) << expected;
      for (const auto& t : reader_tallies) EXPECT_FALSE(t->ended);
      for (const auto& t : flooder_tallies) EXPECT_EQ(t->other_errors, 0);
      // Exactly one session fewer than before, so the deaf client went and nobody else did.
      EXPECT_EQ(state->all_sessions().size(), sessions - 1);

      for (auto* group : {&readers, &flooders})
        for (auto& c : *group) c.connection.close(0, "bye");
      deaf.connection.close(0, "bye");
      // The server learns of the closes only as its tasks run, so the empty state is waited for
      // and not checked at once.
      EXPECT_TRUE(co_await vl::test::co_eventually([&] { return state->all_sessions().empty(); }));
    });
    // The next round counts on this one's sessions being gone.
    if (HasFailure()) return;
  }
}

// However many sessions post at once, from one address or from several, no subscriber that
// reads is ended, and a member who posts now and then still gets through: the posters share one
// budget, the heaviest held back first.
TEST_F(QuicControlTest, ManyPostersEndNoReader) {
  struct Case {
    const char* name;
    int addresses;  // 30 posting sessions from each
  };
  // The second row repeats the load from several addresses, so that a limit applied per address
  // alone would not be enough to pass.
  const std::vector<Case> cases = {{"30 posters from one address", 1},
                                   {"30 posters from each of four addresses", 4}};
  constexpr int kPerAddress = 30;
  // 40 posts of 4 KiB are 160 KiB, against the 64 KiB that one session may post at once.
  constexpr int kPosts = 40;  // each, back to back: well past a session's own burst
  const std::string body(4096, 'x');
  // The two rounds use 35 and 125 tokens, 160 in all. The counter wraps after 255 and ends at 3,
  // still clear of its start at 100, so no token is used twice.
  std::uint8_t token = 100;
  // Binding to a chosen loopback address makes the server see it as the client's address. Port 0
  // lets the system pick a free port.
  auto endpoint_on = [this](const char* ip) {
    auto ep = quic::Endpoint::client(io, udp::endpoint(asio::ip::make_address(ip), 0));
    EXPECT_TRUE(ep.has_value());
    return std::make_shared<quic::Endpoint>(std::move(*ep));
  };
  // The readers and the honest member at an address no poster uses.
  auto reader_ep = endpoint_on("127.0.0.9");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      // Does the same as the fixture's connect(), but from an endpoint the caller chooses, since
      // the source address is what this test varies.
      auto connect_on = [&](quic::Endpoint& ep) -> asio::awaitable<Client> {
        auto conn = co_await ep.connect(server->local_address(), "localhost", client_config);
        EXPECT_TRUE(conn.has_value());
        co_return Client{*conn, *conn->open_bi()};
      };
      std::vector<Client> readers, posters;
      std::vector<std::shared_ptr<Tally>> reader_tallies, poster_tallies;
      const proto::ClientMessage subscribe = cm::SubscribeChat{1};
      const proto::ClientMessage ping = cm::Ping{1};
      // Assigned in each pass of the loop below, so it ends up holding the id of the fifth reader,
      // the one that posts.
      std::uint32_t honest_id = 0;   // the last reader
      for (int i = 0; i < 5; ++i) {  // four readers and the honest member, who reads too
        readers.push_back(co_await connect_on(*reader_ep));
        const proto::ClientMessage h = hello("Reader", token++);
        honest_id = (co_await admit(readers.back(), h)).identity.user_id;
        co_await send(readers.back(), subscribe);
        // Sent straight after the subscription: its Pong proves that the subscription was handled,
        // which the tally could not show otherwise because it ignores the history frame.
        co_await send(readers.back(), ping);
        reader_tallies.push_back(std::make_shared<Tally>());
        asio::co_spawn(io, keep_reading(readers.back(), reader_tallies.back()), asio::detached);
      }
      // Holds the endpoints for the whole round, as the posters' connections run over them.
      std::vector<std::shared_ptr<quic::Endpoint>> poster_eps;
      for (int a = 0; a < c.addresses; ++a) {
        poster_eps.push_back(endpoint_on(fmt::format("127.0.0.{}", 2 + a).c_str()));
        for (int i = 0; i < kPerAddress; ++i) {
          posters.push_back(co_await connect_on(*poster_eps.back()));
          const proto::ClientMessage h = hello("Poster", token++);
          co_await admit(posters.back(), h);
          poster_tallies.push_back(std::make_shared<Tally>());
          asio::co_spawn(io, keep_reading(posters.back(), poster_tallies.back()), asio::detached);
        }
      }
      // Five readers plus 30 or 120 posters, so 35 or 125 sessions.
      const std::size_t sessions = state->all_sessions().size();
      // Subscribed before anything is posted.
      const bool subscribed = co_await vl::test::co_eventually([&] {
        return std::ranges::all_of(reader_tallies, [](auto& t) { return t->pong == 1; });
      });
      EXPECT_TRUE(subscribed);
      if (!subscribed) co_return;

      const proto::ClientMessage post = cm::PostMessage{1, std::nullopt, body};
      std::vector<proto::ClientMessage> burst(kPosts, post);
      // Marks the end of the burst: its Pong comes after the verdict on the 40 posts before it.
      burst.push_back(cm::Ping{2});
      // Encoded once and shared between the writers. A copy each would be about 160 KiB times 120
      // posters, close to 19 MiB.
      const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(frames(burst));
      for (auto& p : posters) {
        asio::co_spawn(
            io,
            [](Client c,
               std::shared_ptr<const std::vector<std::uint8_t>> b) -> asio::awaitable<void> {
              auto w = co_await c.stream.write_all(*b);
              EXPECT_TRUE(w.has_value());
            }(p, bytes),
            asio::detached);
      }
      co_await send(readers.back(), post);  // the honest member's post, amid the bursts
      // A poster whose stream ended counts as done too, so that a wrongly closed session fails the
      // checks below at once and does not use up the 20 s.
      const bool answered = co_await vl::test::co_eventually(
          [&] {
            return std::ranges::all_of(poster_tallies,
                                       [](auto& t) { return t->pong == 2 || t->ended; });
          },
          20s);
      EXPECT_TRUE(answered);
      if (!answered) co_return;
      int expected = 1;  // the honest post
      int refused = 0;
      for (const auto& t : poster_tallies) {
        EXPECT_EQ(t->other_errors, 0);
        EXPECT_FALSE(t->ended);
        refused += t->refused;
        // The posts that were let through, which the readers must all have received: a poster with
        // 30 refusals adds 10.
        expected += kPosts - t->refused;
      }
      // Checked over the sum, because with a shared budget it is not fixed which of the posters is
      // turned down, or how often.
      EXPECT_GT(refused, 0);
      const bool all_read = co_await vl::test::co_eventually(
          [&] {
            return std::ranges::all_of(reader_tallies,
                                       [&](auto& t) { return t->chat == expected || t->ended; });
          },
          20s);
      EXPECT_TRUE(all_read) << expected;
      for (const auto& t : reader_tallies) {
        EXPECT_FALSE(t->ended);
        // Equality once more, so that reading slowly and losing frames cannot pass as success.
        EXPECT_EQ(t->chat, expected);
        EXPECT_TRUE(t->posted_by.contains(honest_id));
        EXPECT_EQ(t->refused + t->other_errors, 0);
      }
      EXPECT_EQ(state->all_sessions().size(), sessions);

      for (auto* group : {&readers, &posters})
        for (auto& cl : *group) cl.connection.close(0, "bye");
      EXPECT_TRUE(co_await vl::test::co_eventually([&] { return state->all_sessions().empty(); }));
    });
    if (HasFailure()) return;
  }
}

TEST_F(QuicControlTest, ManyClientsAtOnce) {
  constexpr int kClients = 30;
  std::set<std::uint32_t> ids;
  int finished = 0;
  // Keeps the clients' handles until after the final counts, so that no client goes away while the
  // sessions are being counted.
  std::vector<Client> keep;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the coroutines first run after the loop has finished; the
    // rest is shared by reference and outlives them, as the wait below ends only when all have
    // finished.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto c = co_await connect();
          const proto::ClientMessage h_w = hello("user", static_cast<std::uint8_t>(i));
          auto w = co_await admit(c, h_w);
          ids.insert(w.identity.user_id);
          keep.push_back(c);
          ++finished;
        },
        asio::detached);
  }
  run([&]() -> asio::awaitable<void> {
    while (finished < kClients) co_await sleep_for(5ms);
  });
  // A set drops duplicates, so 30 entries mean that no two clients were given the same user id.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(state->all_sessions().size(), static_cast<std::size_t>(kClients));
}

// A connection that never opens its control stream is closed once the deadline passes; one that
// opens it in time is served past the deadline.
TEST_F(QuicControlTest, ConnectionWithoutItsStreamIsClosed) {
  auto ep =
      *quic::Endpoint::server(io, loopback(), vl::test::server_config(vl::test::self_signed()));
  auto [tx, rx] = runtime::make_watch(false);
  // A copy, so the loop started by the fixture keeps its own deadline; the budgets' clock is
  // shared between the two.
  ControlOptions short_deadline = options;
  short_deadline.stream_deadline = 300ms;
  asio::co_spawn(io,
                 accept_loop(ep, std::move(rx), telemetry::TelemetryClient::disabled(), state, 5051,
                             short_deadline),
                 asio::detached);
  run([&]() -> asio::awaitable<void> {
    // Stops at the connection and never calls open_bi, which is exactly what the deadline is for.
    auto silent = co_await client_ep->connect(ep.local_address(), "localhost", client_config);
    EXPECT_TRUE(silent.has_value());
    auto c = co_await client_ep->connect(ep.local_address(), "localhost", client_config);
    Client talking{*c, *c->open_bi()};
    const proto::ClientMessage h = hello("Ann", 1);
    co_await admit(talking, h);

    co_await silent->closed();
    const auto why = silent->error();
    // The close must come from the server. A client that merely gave up after an idle timeout
    // would satisfy the wait above but not this check.
    EXPECT_TRUE(why && why->kind == quic::ErrorKind::peer_closed) << (why ? why->message() : "");
    // An application close with code 0 and no reason text, so it is distinguishable from a
    // transport error.
    EXPECT_TRUE(why && why->application && why->code == 0 && why->detail.empty());

    // With this wait the talking client has been connected for longer than the 300 ms deadline, so
    // the Pong shows that the deadline no longer applies once the stream is open.
    co_await sleep_for(300ms);
    const proto::ClientMessage ping = cm::Ping{7};
    co_await send(talking, ping);
    auto pong = co_await recv(talking);
    EXPECT_TRUE(pong && *pong == proto::ServerMessage(sm::Pong{7}));
  });
  // The fixture's destructor stops only its own loop and endpoint, so this second pair is shut
  // down here in the same order.
  tx.send(true);
  ep.close(0, "server shutdown");
}

}  // namespace
}  // namespace vl::server
