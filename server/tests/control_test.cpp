// The handshake and the control session over the in-memory pipe.
#include "vl/server/control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <set>

#include "support/memory_control.hpp"
#include "support/messages.hpp"
#include "support/state_fixture.hpp"
#include "vl/protocol/codec.hpp"
#include "vl/protocol/format.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/runtime/log.hpp"
#include "vl/server/identity.hpp"

namespace vl::server {
namespace {

namespace proto = vl::protocol;
namespace sm = vl::protocol::server;
namespace cm = vl::protocol::client;
using namespace std::chrono_literals;
using proto::ErrorCode;
using proto::Role;
using test::hello;
using test::lan_peer;
using test::loopback_peer;
using test::token_of;
using Bytes = std::vector<std::uint8_t>;

// One client connection: the client's end of the pipe and the server task's trace.
struct Conn {
  // Empty only between the creation of the Conn and the emplace in connect(), which puts the
  // client's end of the pipe in place before the server's task starts.
  std::optional<proto::MemoryStream> client;
  // Shared with the server's stream, so it can still be examined after that stream is gone. Tests
  // read `finished` and `aborted` from it, and set `closed` to make the server's writes fail.
  std::shared_ptr<test::StreamTrace> trace = std::make_shared<test::StreamTrace>();
  bool done = false;  // the server's task has ended
};

// Builds a frame by hand: four length bytes, lowest first, then the encoded message. A body of 300
// bytes starts with 2C 01 00 00. Having the raw bytes lets tests cut a frame short or send many in
// one write.
Bytes frame_bytes(const proto::ClientMessage& m) {
  auto body = *proto::encode_message(m);
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

class ControlTest : public ::testing::Test {
 public:
  ControlTest() {
    storage = *Storage::open_in_memory();
    make_state();
    // Short deadlines keep the many tests that wait for one quick. The tests of the production
    // values replace the whole struct.
    options.first_frame_timeout = 300ms;
    options.kick_grace = 300ms;
    options.refusal_linger = 300ms;
  }

  void make_state(std::optional<std::vector<std::string>> hashes = std::nullopt,
                  bool everyone_admin = false, bool with_storage = true,
                  quic::CapLimits caps = kSessionCaps) {
    // Replaces the state that later connections will use; tasks already started go on with the
    // state they were given, so call this before connect(). The storage is not replaced, which
    // means bans and discriminators carry over from the state before.
    state = ServerState::create(
        {{"general", proto::ChannelKind::Voice, 0}, {"chat", proto::ChannelKind::Threaded, 1}},
        with_storage ? storage : nullptr, std::move(hashes), everyone_admin, caps);
  }

  // Starts the server's task for a new connection. With `window`, the server's writes wait
  // while this client has more than `window` bytes unread.
  std::shared_ptr<Conn> connect(asio::ip::udp::endpoint peer = lan_peer(),
                                std::optional<std::size_t> window = std::nullopt) {
    // Starts the server's half only. The Hello is left to the test, and the task does nothing
    // until the loop is run by one of the helpers.
    auto conn = std::make_shared<Conn>();
    auto [server_end, client_end] = proto::make_memory_pipe(io.get_executor());
    conn->client.emplace(std::move(client_end));
    // A raw pointer is enough for the stream's callback, because the completion handler below
    // holds the Conn until the server's task has ended.
    Conn* raw = conn.get();
    // The callback reports how many bytes the client has not read yet, which the stream compares
    // with `window` to imitate a transport whose peer is slow. Without a window the writes do not
    // wait.
    auto stream = std::make_unique<test::MemoryControlStream>(
        std::move(server_end), conn->trace, [raw] { return raw->client->available(); }, window);
    auto incoming = std::make_unique<test::FakeIncoming>(std::move(stream), peer);
    // The handler also runs when the task ends by an exception, so `done` means ended and says
    // nothing about how.
    asio::co_spawn(io,
                   handle_control_connection(std::move(incoming), state, telemetry, 5051, options),
                   [conn](std::exception_ptr) { conn->done = true; });
    return conn;
  }

  // Runs the loop until `done` holds (at most 20 s, generous for a loaded machine).
  void run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      // An io_context that has run out of work stays stopped, and run_for would return at once on
      // it. The restart in each pass lets work queued since then be picked up.
      io.restart();
      io.run_for(2ms);
    }
    // Asks the condition once more, so one that came true in the last slice still counts. A
    // failure leaves only this helper, not the test that called it.
    ASSERT_TRUE(done());
  }

  // Runs the loop for `d` of real time.
  void run_until_for(std::chrono::milliseconds d) {
    // Keeps the loop turning while real time passes, so the server's timers can fire. A plain
    // sleep would hold them up, since they run on this same thread.
    const auto until = std::chrono::steady_clock::now() + d;
    run_until([&] { return std::chrono::steady_clock::now() >= until; });
  }

  // Runs a client routine to completion.
  template <class T>
  T run(asio::awaitable<T> routine) {
    // Holds the result until the coroutine has completed, and being empty is what the loop waits
    // on, so T needs no special value for unfinished.
    std::optional<T> result;
    asio::co_spawn(io, std::move(routine), [&](std::exception_ptr e, T value) {
      // Rethrown inside the loop, so an exception from the routine surfaces in the test that
      // called run().
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    // Other tasks, the server's included, advance during this wait. Even a plain send() may
    // therefore let the server handle earlier messages.
    run_until([&] { return result.has_value(); });
    return std::move(*result);
  }

  void send(Conn& c, const proto::ClientMessage& m) { write_raw(c, frame_bytes(m)); }
  // Takes the bytes by value, so they stay in place until the write has completed. It sends them
  // as they are, without a length prefix of its own.
  void write_raw(Conn& c, Bytes bytes) {
    auto w = run(c.client->write_all(bytes));
    ASSERT_TRUE(w.has_value());
  }
  // The next server frame, or the read's failure text.
  std::expected<proto::ServerMessage, std::string> recv(Conn& c) {
    auto m = run(proto::read_frame<proto::ServerMessage>(*c.client));
    // The failure is turned into text so that callers can print it or compare it without dealing
    // with the frame error type.
    if (!m) return std::unexpected(m.error().message());
    return std::move(*m);
  }
  // Every frame until the server ends the stream.
  std::vector<proto::ServerMessage> recv_all(Conn& c) {
    // A failed read of whatever kind ends the collection. Tests that care how the stream ended
    // look at the trace or the log as well.
    std::vector<proto::ServerMessage> out;
    for (auto m = recv(c); m; m = recv(c)) out.push_back(std::move(*m));
    return out;
  }
  sm::Welcome admit(Conn& c, const cm::Hello& h) {
    // The first frame after the Hello must be the Welcome. Otherwise the failure shows what came
    // instead, and a default Welcome is returned so that the test can go on to its own checks.
    send(c, h);
    auto m = recv(c);
    EXPECT_TRUE(m && std::holds_alternative<sm::Welcome>(*m))
        << (m ? fmt::format("{}", *m) : m.error());
    return m && std::holds_alternative<sm::Welcome>(*m) ? std::get<sm::Welcome>(*m) : sm::Welcome{};
  }
  // A round trip: everything the server queued before the Pong comes first.
  std::vector<proto::ServerMessage> sync(Conn& c, std::uint64_t nonce = 99) {
    // Works because the server answers in order. An empty result therefore means that nothing was
    // queued for this client up to the Ping, which the tests use to prove silence without waiting
    // for some length of time.
    send(c, cm::Ping{nonce});
    std::vector<proto::ServerMessage> before;
    for (;;) {
      auto m = recv(c);
      EXPECT_TRUE(m.has_value());
      // A failed read ends the collection too, after being recorded, so a closed stream does not
      // loop for ever.
      if (!m || *m == proto::ServerMessage(sm::Pong{nonce})) return before;
      before.push_back(std::move(*m));
    }
  }

  // Records what is logged throughout the test. Tests that go through a table add a narrower
  // capture for each row.
  vl::log::Capture logs;
  asio::io_context io;
  std::shared_ptr<Storage> storage;
  StatePtr state;
  std::shared_ptr<test::RecordingTelemetry> telemetry =
      std::make_shared<test::RecordingTelemetry>();
  // Tests change these before the connect() they are meant for.
  ControlOptions options;
};

TEST_F(ControlTest, WelcomeIsTheFirstFrameByteForByte) {
  auto c = connect();
  cm::Hello h = hello("Ann");
  // Sixteen different byte values, so a token whose bytes were reordered or cut on the way would
  // not pass as the same one.
  for (std::uint8_t i = 0; i < 16; ++i) h.client_token[i] = i;
  send(*c, h);
  // The prefix is read by hand, without read_frame, so the layout on the wire is itself under
  // test: for a body of 300 bytes, 2C 01 00 00.
  std::array<std::uint8_t, 4> len{};
  ASSERT_TRUE(run(c->client->read_exact(len)));
  // Only the two low bytes are used for the size. The check further down that the upper two are
  // zero makes that valid.
  Bytes body(len[0] | len[1] << 8);
  ASSERT_TRUE(run(c->client->read_exact(body)));
  auto got = proto::decode_message<proto::ServerMessage>(body);
  ASSERT_TRUE(got && std::holds_alternative<sm::Welcome>(*got));
  const auto& w = std::get<sm::Welcome>(*got);
  // The voice token cannot be known beforehand and is copied from the reply. The other fields are
  // fixed: first user id, first discriminator, and Member because the fixture's default state has
  // no admin hashes.
  const proto::ServerMessage expected = sm::Welcome{
      proto::Identity{1, "Ann", 1, std::nullopt},
      Role::Member,
      w.voice_token,
      5051,
      {{0, "general", proto::ChannelKind::Voice}, {1, "chat", proto::ChannelKind::Threaded}}};
  // Encoding the expected message and comparing bytes catches extra or reordered data that a
  // comparison of decoded values would miss.
  EXPECT_EQ(body, *proto::encode_message(expected));
  EXPECT_EQ(len[2] | len[3], 0);
  // Makes up for copying the token above: it must lead back to the session that was just created.
  EXPECT_EQ(state->session_by_voice_token(w.voice_token)->user_id, 1u);

  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.message == "client connected" && r.target == "voice_lumna_server::control") {
      // Set apart from the field checks, since without it a missing record would leave the loop
      // with nothing to check and the test would pass.
      logged = true;
      EXPECT_EQ(r.field("user_id"), "1");
      EXPECT_EQ(r.field("peer"), "192.168.1.20:40000");
      EXPECT_EQ(r.field("name"), "Ann");
      EXPECT_EQ(r.field("discriminator"), "1");
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(ControlTest, RefusedHandshakes) {
  ASSERT_TRUE(storage->ban(token_of(0xBB), "Mallory").has_value());
  struct Case {
    std::string name;
    Bytes sent;
    bool end_client_side = false;  // the client finishes its side after sending
    std::vector<proto::ServerMessage> received;
    // Compared with the `err` field word for word, so changing how these errors are printed breaks
    // this table.
    std::string err;  // debug form in "control connection ended"
  };
  cm::Hello v3 = hello("Ann");
  v3.version = 3;
  // The prefix still promises the whole message, so the server keeps waiting for the rest, and the
  // outcome is the timeout and not a decoding error.
  Bytes half = frame_bytes(hello("Ann"));
  half.resize(half.size() / 2);
  // Only the version and ban rows get a reply; the others are cut off in silence. In the oversized
  // row the prefix 01 00 01 00 reads as 1 + 65536 = 65537, and no body is sent because the length
  // alone is enough for the refusal. The empty frame has a valid length of zero and fails later,
  // in decoding.
  const std::vector<Case> cases = {
      {"version 3",
       frame_bytes(v3),
       false,
       {sm::Error{ErrorCode::ProtocolVersionMismatch, "server speaks v4, peer v3"}},
       "ProtocolVersion(3)"},
      {"ping first", frame_bytes(cm::Ping{1}), false, {}, "FirstMessageNotHello"},
      {"half a hello", half, false, {}, "HandshakeTimeout"},
      {"nothing at all", {}, false, {}, "HandshakeTimeout"},
      {"frame over the limit", {0x01, 0x00, 0x01, 0x00}, false, {}, "MessageTooLarge(65537)"},
      {"empty frame", {0, 0, 0, 0}, false, {}, "Codec(Decode(TruncatedInput))"},
      {"body that does not decode", {1, 0, 0, 0, 0x12}, false, {}, "Codec(Decode(InvalidVariant))"},
      {"stream ends at once", {}, true, {}, "Quic(\"read_exact: finished early after 0 bytes\")"},
      {"banned token",
       frame_bytes(hello("Mallory", 0xBB)),
       false,
       {sm::Error{ErrorCode::NotAuthenticated, "this client is banned from the server"}},
       "Refused(\"this client is banned from the server\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::log::Capture local;  // this row's records only
    // The recorder belongs to the fixture and is shared by the rows, while the checks below expect
    // exactly three messages of this row.
    telemetry->events.clear();
    auto conn = connect();
    if (!c.sent.empty()) write_raw(*conn, c.sent);
    // Without this the server would sit out its timeout, and the row would end as a handshake
    // timeout, not as a stream that finished early.
    if (c.end_client_side) conn->client->finish();
    // Returns once the server's side has ended, so for the timeout rows this is where the 300 ms
    // pass.
    EXPECT_EQ(recv_all(*conn), c.received);
    run_until([&] { return conn->done; });
    EXPECT_EQ(conn->trace->finished, !c.received.empty());  // a refusal is delivered first
    EXPECT_TRUE(state->all_sessions().empty());
    bool logged = false;
    for (const auto& r : local.records()) {
      if (r.message == "control connection ended" && r.field("err") == c.err) logged = true;
    }
    EXPECT_TRUE(logged) << c.err;
    // An ASSERT, because the next lines index into the list. The order is fixed: connected, the
    // reason for the end, disconnected.
    ASSERT_EQ(telemetry->messages().size(), 3u);
    EXPECT_EQ(telemetry->messages()[0], "client connected from 192.168.1.20:40000");
    EXPECT_TRUE(telemetry->messages()[1].starts_with("control ended for 192.168.1.20:40000: "));
    EXPECT_EQ(telemetry->messages()[2], "client disconnected 192.168.1.20:40000");
  }
}

TEST_F(ControlTest, UnreadableBanListRefusesEveryone) {
  // Local to the test and declared before the connection, so the broken storage lasts as long as
  // the state that uses it.
  test::BrokenBansStorage broken;
  state = ServerState::create({{"general", proto::ChannelKind::Voice, 0}}, broken.storage,
                              std::nullopt, false);
  auto conn = connect();
  send(*conn, hello("Ann"));
  // When the ban list cannot be read, a client is refused and not let in unchecked. It is told
  // only that the check failed, with no details of the storage error.
  EXPECT_EQ(
      recv_all(*conn),
      (std::vector<proto::ServerMessage>{sm::Error{ErrorCode::ProtocolError, "ban check failed"}}));
  run_until([&] { return conn->done; });
  EXPECT_TRUE(state->all_sessions().empty());
}

TEST_F(ControlTest, DiscriminatorPoolFullRefuses) {
  // Fills all 9999 numbers for one name directly in the storage, which spares 9999 handshakes. The
  // loop index is spread over two bytes to make each token different: i = 9998 gives 0x0E and
  // 0x27.
  for (int i = 0; i < 9999; ++i) {
    proto::ClientToken t{};
    t[0] = static_cast<std::uint8_t>(i);
    t[1] = static_cast<std::uint8_t>(i >> 8);
    t[2] = 0xEE;
    ASSERT_TRUE(storage->discriminator_for(t, "Popular").has_value());
  }
  auto conn = connect();
  // A token the storage has not seen with this name, so it needs a new number and finds none left.
  send(*conn, hello("Popular", 0x42));
  const auto got = recv_all(*conn);
  ASSERT_EQ(got.size(), 1u);
  const auto& e = std::get<sm::Error>(got[0]);
  EXPECT_EQ(e.code, ErrorCode::ProtocolError);
  EXPECT_EQ(e.message,
            "identity allocation failed: discriminator pool for name 'Popular' is full (1..=9999)");
  // The server's operator learns of it too: the client gets an error and the log a warning.
  EXPECT_TRUE(logs.contains(vl::log::Level::Warn, "voice_lumna_server::control",
                            "discriminator assignment failed"));
}

TEST_F(ControlTest, FailedQuicHandshakeIsReported) {
  // The pipe is needed only to build the stream. The handshake fails before anything is read from
  // it or written to it.
  auto [server_end, client_end] = proto::make_memory_pipe(io.get_executor());
  auto stream = std::make_unique<test::MemoryControlStream>(std::move(server_end),
                                                            std::make_shared<test::StreamTrace>());
  bool done = false;
  asio::co_spawn(
      io,
      handle_control_connection(std::make_unique<test::FakeIncoming>(std::move(stream), lan_peer(),
                                                                     "handshake timed out"),
                                state, telemetry, 5051, options),
      [&](std::exception_ptr) { done = true; });
  run_until([&] { return done; });
  // Compared as a whole list, so neither a connected nor a disconnected message may appear for a
  // connection that never got through its handshake.
  EXPECT_EQ(telemetry->messages(),
            std::vector<std::string>{"incoming handshake failed: handshake timed out"});
  EXPECT_TRUE(
      logs.contains(vl::log::Level::Warn, "voice_lumna_server", "incoming connection failed"));
}

TEST_F(ControlTest, Roles) {
  // The hash function gives lower case, as the conversion here implies, so an upper-case hash in
  // the settings matches only if the comparison ignores case.
  const std::string upper_hash = [] {
    std::string h = sha256_hex("s3cret");
    for (auto& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return h;
  }();
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> hashes;
    bool everyone_admin;
    asio::ip::udp::endpoint peer;
    std::optional<std::string> token;
    Role role;
    // True only where a token earned the role. An admin by the everyone-admin setting is not
    // logged as a promotion.
    bool promoted_log;
  };
  const std::vector<Case> cases = {
      {"token matches an upper-case hash", std::vector{upper_hash}, false, lan_peer(), "s3cret",
       Role::Admin, true},
      {"wrong token", std::vector{upper_hash}, false, lan_peer(), "guess", Role::Member, false},
      {"empty token", std::vector{sha256_hex("")}, false, lan_peer(), "", Role::Member, false},
      {"no hashes", std::nullopt, false, lan_peer(), "s3cret", Role::Member, false},
      {"everyone_admin on loopback", std::nullopt, true, loopback_peer(), std::nullopt, Role::Admin,
       false},
      {"everyone_admin on a mapped loopback",
       std::nullopt,
       true,
       {asio::ip::make_address("::ffff:127.0.0.1"), 1},
       std::nullopt,
       Role::Admin,
       false},
      {"everyone_admin does not reach the LAN", std::nullopt, true, lan_peer(), std::nullopt,
       Role::Member, false},
      {"LAN peer with a valid token", std::vector{upper_hash}, true, lan_peer(), "s3cret",
       Role::Admin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::log::Capture local;
    // A fresh state for the row's settings, with no session left over from the row before.
    make_state(c.hashes, c.everyone_admin);
    auto conn = connect(c.peer);
    const auto w = admit(*conn, hello("Ann", 1, c.token));
    EXPECT_EQ(w.role, c.role);
    // The role told to the client and the one kept in the session must agree, since the second is
    // what the server itself holds.
    EXPECT_EQ(state->session_by_id(w.identity.user_id)->role(), c.role);
    EXPECT_EQ(local.contains(vl::log::Level::Info, "voice_lumna_server::control",
                             "session promoted to admin"),
              c.promoted_log);
    // Ends the session before the next row, so its last log records fall into this row's capture.
    conn->client->finish();
    run_until([&] { return conn->done; });
  }
}

TEST_F(ControlTest, NamesAndDiscriminators) {
  auto a = connect();
  auto b = connect();
  auto c = connect();
  // Surrounding spaces, the '#' and the control character are stripped, leaving "Ann". The client
  // b then asks for the same name with another token, so the two must be told apart by number.
  const auto wa = admit(*a, hello("  #Ann\x01  ", 1));
  const auto wb = admit(*b, hello("Ann", 2));
  // Nothing is left of this name after cleaning, so the fallback name is used.
  const auto wc = admit(*c, hello("###", 3));
  EXPECT_EQ(wa.identity.name, "Ann");
  EXPECT_EQ(wa.identity.discriminator, 1);
  EXPECT_EQ(wb.identity.discriminator, 2);
  EXPECT_EQ(wc.identity.name, "guest");
  EXPECT_EQ(wc.identity.user_id, 3u);
  // The same token and name keep their number on a new connection.
  a->client->finish();
  run_until([&] { return a->done; });
  auto again = connect();
  // The name arrives plain this time and still gets number 1, so the number belongs to the cleaned
  // name and not to the text as it was sent.
  const auto w = admit(*again, hello("Ann", 1));
  EXPECT_EQ(w.identity.discriminator, 1);
  // User ids count admissions and are not given out again: this is the fourth, although it is the
  // first client come back.
  EXPECT_EQ(w.identity.user_id, 4u);
}

TEST_F(ControlTest, WithoutStorageEveryoneGetsDiscriminatorOne) {
  // No storage means nowhere to keep numbers, so two clients of the same name are both number 1,
  // with no error to either.
  make_state(std::nullopt, false, false);
  auto a = connect();
  auto b = connect();
  EXPECT_EQ(admit(*a, hello("Ann", 1)).identity.discriminator, 1);
  EXPECT_EQ(admit(*b, hello("Ann", 2)).identity.discriminator, 1);
}

TEST_F(ControlTest, SecondHelloIsRefusedAndTheSessionGoesOn) {
  auto a = connect();
  admit(*a, hello("Ann"));
  send(*a, hello("Ann"));
  EXPECT_EQ(
      sync(*a),
      (std::vector<proto::ServerMessage>{sm::Error{ErrorCode::ProtocolError, "duplicate Hello"}}));
}

TEST_F(ControlTest, SessionEndTellsTheChannel) {
  struct Case {
    std::string name;
    // Takes the fixture as well, because some ways of leaving need its send helpers and others
    // only the client's end of the pipe.
    std::function<void(ControlTest&, Conn&)> leave;
  };
  // Two orderly ways to leave and two broken ones. The garbage row has a correct length of 3 and a
  // body that cannot be decoded; the last row stops at the length, as 0xFFFFFFFF is far beyond the
  // limit.
  const std::vector<Case> cases = {
      {"stream ends", [](ControlTest&, Conn& c) { c.client->finish(); }},
      {"goodbye", [](ControlTest& t, Conn& c) { t.send(c, cm::Goodbye{}); }},
      {"garbage",
       [](ControlTest& t, Conn& c) {
         t.write_raw(c, {3, 0, 0, 0, 0xFF, 0xFF, 0xFF});
       }},
      {"frame over the limit",
       [](ControlTest& t, Conn& c) {
         t.write_raw(c, {0xFF, 0xFF, 0xFF, 0xFF});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::log::Capture local;  // this row's records only
    auto a = connect();
    auto b = connect();
    const auto wa = admit(*a, hello("Ann", 1));
    const auto wb = admit(*b, hello("Bob", 2));
    send(*a, cm::JoinChannel{0});
    ASSERT_TRUE(recv(*a));  // ChannelState
    send(*b, cm::JoinChannel{0});
    ASSERT_TRUE(recv(*b));
    // Also takes the UserJoined out of the way, so that the next sync() shows the departure and
    // nothing else.
    ASSERT_EQ(sync(*a).size(), 1u);  // UserJoined of B
    c.leave(*this, *b);
    run_until([&] { return b->done; });
    // The channel is told the same thing in all four cases, exactly once, whether the client said
    // goodbye or broke off.
    EXPECT_EQ(sync(*a), (std::vector<proto::ServerMessage>{sm::UserLeft{wb.identity.user_id, 0}}));
    EXPECT_EQ(state->session_by_id(wb.identity.user_id), nullptr);
    EXPECT_EQ(state->all_sessions().size(), 1u);
    a->client->finish();
    run_until([&] { return a->done; });
    // Gathers the ids from this row's records, so the check covers both clients and does not
    // depend on the order in which they were logged.
    std::set<std::string> gone;
    for (const auto& r : local.records()) {
      if (r.message == "client disconnected" && r.target == "voice_lumna_server::control")
        gone.insert(r.field("user_id"));
    }
    EXPECT_EQ(gone, (std::set<std::string>{std::to_string(wa.identity.user_id),
                                           std::to_string(wb.identity.user_id)}));
  }
}

TEST_F(ControlTest, NothingIsWrittenAfterGoodbye) {
  // Writes wait while more than a frame's length prefix is unread: one whole frame passes.
  auto a = connect(lan_peer(), 4);
  // Reading the Welcome empties the pipe, so the first Pong can be written in full before writes
  // start to wait.
  admit(*a, hello("Ann"));
  send(*a, cm::Ping{1});
  // The test must get to this point before it sends more. Pong 1 now lies unread and exceeds the
  // window of 4 bytes, so the next write is sure to be held back.
  run_until([&] { return a->client->available() > 4; });  // Pong 1 written, left unread
  send(*a, cm::Ping{2});  // its Pong sits in the writer, waiting for the client
  send(*a, cm::Ping{3});  // its Pong waits in the queue
  // Read while two replies are still undelivered: one is held in the writer and one is in the
  // queue, and neither may come out after this.
  send(*a, cm::Goodbye{});
  run_until([&] { return a->done; });
  // Only what was written before the Goodbye arrives.
  EXPECT_EQ(recv_all(*a), (std::vector<proto::ServerMessage>{sm::Pong{1}}));
  EXPECT_TRUE(state->all_sessions().empty());
}

TEST_F(ControlTest, FailedWelcomeWriteLeavesNoSession) {
  auto conn = connect();
  // Set before the Hello is sent, so the handshake itself succeeds and the Welcome is the first
  // write to fail.
  conn->trace->closed = true;  // every write of the server now fails
  send(*conn, hello("Ann"));
  run_until([&] { return conn->done; });
  EXPECT_TRUE(state->all_sessions().empty());
  // A session exists for a moment before its Welcome is written. Id 1 is the one it would have
  // had, and it must not be found any more.
  EXPECT_EQ(state->session_by_id(1), nullptr);
  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.message == "control connection ended" &&
        r.field("err") == "Quic(\"write: connection lost\")")
      logged = true;
  }
  EXPECT_TRUE(logged);
}

// Between the kick and the close, what the kicked session sends has no effect.
TEST_F(ControlTest, MessagesOfAKickedSessionAreIgnored) {
  // The everyone-admin setting is off here, so Root is made admin by the token, and Tim stays a
  // member who can be kicked.
  make_state(std::vector{sha256_hex("root")});
  auto admin = connect();
  auto target = connect(lan_peer(), 0);  // it never reads: its Kicked stays unwritten
  admit(*admin, hello("Root", 1, "root"));
  const auto wt = admit(*target, hello("Tim", 2));
  // The admin joins the voice channel and subscribes to the chat, to be in a position to hear a
  // join or a post of the kicked client, should one still take effect.
  send(*admin, cm::JoinChannel{0});
  ASSERT_TRUE(recv(*admin));  // ChannelState
  send(*admin, cm::SubscribeChat{1});
  ASSERT_TRUE(recv(*admin));  // MessageHistory
  send(*admin, cm::Kick{wt.identity.user_id});
  // The Pong shows that the kick has been carried out before the target sends anything more. The
  // list is empty because the target was in no channel that would have to be told.
  EXPECT_TRUE(sync(*admin).empty());
  // The connection is still open for its 300 ms of grace, so these messages do reach the server.
  send(*target, cm::JoinChannel{0});
  send(*target, cm::PostMessage{1, std::nullopt, "still here"});
  run_until([&] { return target->done; });
  EXPECT_TRUE(sync(*admin).empty());
  EXPECT_TRUE(state->sessions_in_channel(0).size() == 1);
  // Looks into the storage as well, since a post could have been stored without having been
  // broadcast.
  auto page = storage->history(1, std::nullopt, 50);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->messages.empty());
}

// The production deadlines, once each (real waits; each asserts what happens, not when).
TEST_F(ControlTest, DefaultFirstFrameDeadline) {
  // Drops the short deadlines of the fixture; the waits below take as long as they do in
  // production.
  options = ControlOptions{};
  // A Hello well inside the 5 s is taken.
  auto late = connect();
  // Five times the fixture's 300 ms, so the client would be gone already if the short deadline
  // were still in force.
  run_until_for(1500ms);
  EXPECT_FALSE(late->done);
  admit(*late, hello("Late", 1));
  // Nothing at all ends the connection, without a reply.
  vl::log::Capture local;
  auto silent = connect();
  // Waits for the whole deadline, which fits into the 20 s that the helpers allow.
  EXPECT_TRUE(recv_all(*silent).empty());
  run_until([&] { return silent->done; });
  bool logged = false;
  for (const auto& r : local.records()) {
    if (r.message == "control connection ended" && r.field("err") == "HandshakeTimeout")
      logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(ControlTest, DefaultKickGrace) {
  options = ControlOptions{};
  make_state(std::vector{sha256_hex("root")});
  auto admin = connect();
  admit(*admin, hello("Root", 1, "root"));
  // A client that reads a little later still gets why it was removed, then the end.
  auto slow = connect(lan_peer(), 0);
  const auto ws = admit(*slow, hello("Slow", 2));
  // With a window of 0 and nothing unread, the first frame after the kick can be written, and the
  // following one has to wait until the client reads.
  send(*admin, cm::Kick{ws.identity.user_id});
  EXPECT_TRUE(sync(*admin).empty());
  // Long enough that a server which closed at once would already have cut the client off, and
  // still within the grace.
  run_until_for(300ms);
  EXPECT_EQ(recv_all(*slow), (std::vector<proto::ServerMessage>{
                                 sm::Error{ErrorCode::NotAuthenticated, "kicked by admin"},
                                 sm::Kicked{"kicked by admin"}}));
  run_until([&] { return slow->done; });
  // The client took everything, so the stream ended in order and did not have to be aborted.
  EXPECT_FALSE(slow->trace->aborted);
  // One that never reads is cut off anyway.
  auto deaf = connect(lan_peer(), 0);
  const auto wd = admit(*deaf, hello("Deaf", 3));
  send(*admin, cm::Kick{wd.identity.user_id});
  EXPECT_TRUE(sync(*admin).empty());
  // Nobody reads here, so only the end of the grace can finish the task.
  run_until([&] { return deaf->done; });
  EXPECT_TRUE(deaf->trace->aborted);
}

TEST_F(ControlTest, DefaultRefusalLinger) {
  options = ControlOptions{};
  cm::Hello v3 = hello("Ann");
  v3.version = 3;
  const std::vector<proto::ServerMessage> refusal = {
      sm::Error{ErrorCode::ProtocolVersionMismatch, "server speaks v4, peer v3"}};
  // The refusal fits in the transport's window; the linger waits until it is read.
  // A client that reads its refusal a little later gets it, and a clean end.
  auto slow = connect(lan_peer(), 1024);
  send(*slow, v3);
  // The server has sent its refusal long before this and must still be there: closing immediately
  // could cost the client the message.
  run_until_for(300ms);
  EXPECT_EQ(recv_all(*slow), refusal);
  run_until([&] { return slow->done; });
  EXPECT_FALSE(slow->trace->aborted);
  // One that never takes it is closed anyway.
  auto deaf = connect(lan_peer(), 1024);
  send(*deaf, v3);
  run_until([&] { return deaf->done; });
  // Both are set: the server first finished its side in order, and after waiting in vain for the
  // client to read, it broke the connection off.
  EXPECT_TRUE(deaf->trace->finished);
  EXPECT_TRUE(deaf->trace->aborted);
}

TEST_F(ControlTest, KickedClientReceivesWhyThenTheStreamEnds) {
  make_state(std::vector{sha256_hex("root")});
  auto admin = connect();
  auto target = connect();
  admit(*admin, hello("Root", 1, "root"));
  const auto wt = admit(*target, hello("Tim", 2));
  send(*admin, cm::Kick{wt.identity.user_id});
  // Makes sure the kick has been handled, and that the admin gets no message about it, as the
  // target was in no channel.
  EXPECT_TRUE(sync(*admin).empty());
  // The general error comes first and the Kicked after it, so a client sees the reason before the
  // notice that it is out.
  EXPECT_EQ(recv_all(*target), (std::vector<proto::ServerMessage>{
                                   sm::Error{ErrorCode::NotAuthenticated, "kicked by admin"},
                                   sm::Kicked{"kicked by admin"}}));
  run_until([&] { return target->done; });
  EXPECT_TRUE(target->trace->finished);
  EXPECT_FALSE(target->trace->aborted);
}

TEST_F(ControlTest, KickedClientThatNeverReadsIsClosedAnyway) {
  make_state(std::vector{sha256_hex("root")});
  auto admin = connect();
  auto target = connect(lan_peer(), 0);  // writes wait as soon as anything is unread
  admit(*admin, hello("Root", 1, "root"));
  const auto wt = admit(*target, hello("Tim", 2));
  send(*target, cm::JoinChannel{0});  // its ChannelState stays unread: the writer is stuck
  send(*admin, cm::JoinChannel{0});
  ASSERT_TRUE(recv(*admin));
  // A ban and not a kick, so there is one effect more to check: the token is now on the ban list,
  // next to the removal that both have in common.
  send(*admin, cm::Ban{wt.identity.user_id});
  // Out of the state at once, and the channel is told.
  EXPECT_EQ(sync(*admin),
            (std::vector<proto::ServerMessage>{sm::UserLeft{wt.identity.user_id, 0}}));
  EXPECT_EQ(state->session_by_id(wt.identity.user_id), nullptr);
  // The one member left is the admin. The target was taken out although its own connection had not
  // closed yet.
  EXPECT_TRUE(state->sessions_in_channel(0).size() == 1);
  EXPECT_TRUE(*storage->is_banned(token_of(2)));
  // The writer is stuck behind the unread ChannelState, so the end cannot come from the frames
  // being delivered.
  run_until([&] { return target->done; });
  // What it never took is dropped: the connection goes at once.
  EXPECT_TRUE(target->trace->aborted);
  // The admin hears nothing more about it.
  EXPECT_TRUE(sync(*admin).empty());
}

TEST_F(ControlTest, ClientThatStopsReadingIsEndedWhileOthersChat) {
  options.chat_budget = 0;  // the queue's bound alone; the posters' budget has its own tests
  // Leaves room for 64 KiB of unread data, as a transport's window would, before the server's
  // queue starts to grow.
  auto slow = connect(lan_peer(), 64 * 1024);
  auto chatty = connect();
  admit(*slow, hello("Slow", 1));
  admit(*chatty, hello("Chatty", 2));
  send(*slow, cm::SubscribeChat{1});
  send(*chatty, cm::SubscribeChat{1});
  ASSERT_TRUE(recv(*chatty));  // MessageHistory
  const std::string body(4000, 'x');
  // The client is full at about 1 MiB of queue plus the 64 KiB window: 1,114,112 / 4000 is some
  // 279 posts. The cap of 400 leaves a margin and keeps the loop from running on if the limit does
  // not work.
  for (int i = 0; i < 400 && !slow->done; ++i) {
    send(*chatty, cm::PostMessage{1, std::nullopt, body});
    // Reading after each post keeps the poster's own queue short, so the limit can only hit the
    // other client.
    auto posted = recv(*chatty);
    ASSERT_TRUE(posted && std::holds_alternative<sm::MessagePosted>(*posted));
  }
  run_until([&] { return slow->done; });
  EXPECT_TRUE(slow->trace->aborted);
  // Only the slow client was removed, and the sync() at the end shows that the remaining one is
  // still served.
  EXPECT_EQ(state->all_sessions().size(), 1u);
  EXPECT_TRUE(logs.contains(vl::log::Level::Warn, "voice_lumna_server::control",
                            "control: outgoing queue full, ending session"));
  // The others go on.
  EXPECT_TRUE(sync(*chatty).empty());
}

TEST_F(ControlTest, ManyClientsAtOnce) {
  // Sixty Hellos are written one after another: on a busy machine the last ones come long
  // after their connection started, and must not meet the fixture's short first-frame deadline.
  options.first_frame_timeout = 60s;
  std::vector<std::shared_ptr<Conn>> conns;
  // Each from a host of its own, below the per-address cap.
  for (int i = 0; i < 60; ++i) conns.push_back(connect(lan_peer(40000, 100 + i)));
  // One name for all with a different token each, so the storage has to give out sixty numbers for
  // the same name.
  for (int i = 0; i < 60; ++i) send(*conns[i], hello("user", static_cast<std::uint8_t>(i)));
  std::set<std::uint32_t> ids;
  std::set<std::uint16_t> discs;
  for (auto& c : conns) {
    // Every client is checked for its Welcome before its ids are taken; an Error in its place
    // would otherwise throw from std::get.
    auto m = recv(*c);
    ASSERT_TRUE(m && std::holds_alternative<sm::Welcome>(*m));
    ids.insert(std::get<sm::Welcome>(*m).identity.user_id);
    discs.insert(std::get<sm::Welcome>(*m).identity.discriminator);
  }
  EXPECT_EQ(ids.size(), 60u);
  // The discriminators belong to one name, so two equal ones would make two members
  // indistinguishable.
  EXPECT_EQ(discs.size(), 60u);
  EXPECT_EQ(state->all_sessions().size(), 60u);
}

// Past the budget a message is answered and dropped; the session stays and earns new turns.
TEST_F(ControlTest, ControlBudget) {
  // The clock stands still unless the test moves it. No allowance can grow back during a row,
  // however slow the machine is.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  options.now = [clock] { return *clock; };
  const proto::ServerMessage too_many = sm::Error{ErrorCode::ProtocolError, "too many requests"};
  struct Case {
    std::string name;
    std::uint32_t rate, burst;
    int handled;  // of five pings sent at once
  };
  // A rate of 0 turns the budget off whatever the burst is, which the last row checks with a burst
  // of 1: without that rule a single Ping would pass. In the second row the Hello evidently costs
  // nothing, since the one turn is still there for the first Ping.
  const std::vector<Case> cases = {
      {"burst of three", 1, 3, 3},
      {"burst of one", 1, 1, 1},
      {"budget off", 0, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.control_budget = c.rate;
    options.control_burst = c.burst;
    auto conn = connect();
    admit(*conn, hello("Ann"));
    // All five are sent before an answer is read, and they are numbered so that each Pong can be
    // matched to its Ping.
    for (std::uint64_t n = 1; n <= 5; ++n) send(*conn, cm::Ping{n});
    for (std::uint64_t n = 1; n <= 5; ++n) {
      const proto::ServerMessage expected =
          static_cast<int>(n) <= c.handled ? proto::ServerMessage(sm::Pong{n}) : too_many;
      EXPECT_EQ(recv(*conn), expected) << n;
    }
    // Only for the rows with a budget; with the budget off there is no refusal to provoke.
    if (c.rate != 0) {
      // A refused request is not handled at all.
      send(*conn, cm::JoinChannel{0});
      EXPECT_EQ(recv(*conn), too_many);
      // An answer of "too many requests" must mean that the join did not happen, not merely that
      // it was complained about.
      EXPECT_TRUE(state->sessions_in_channel(0).empty());
      // One second later there is a token again.
      *clock += 1s;
      send(*conn, cm::JoinChannel{0});
      // The step of one second at a rate of 1 earns exactly one turn, and the join uses it.
      auto joined = recv(*conn);
      EXPECT_TRUE(joined && std::holds_alternative<sm::ChannelState>(*joined));
      EXPECT_EQ(state->sessions_in_channel(0).size(), 1u);
    }
    EXPECT_FALSE(conn->done);
    EXPECT_EQ(state->all_sessions().size(), 1u);
    // The next row expects to find itself alone in the state, so this session has to be gone
    // first.
    conn->client->finish();
    run_until([&] { return conn->done; });
  }
}

// Posts and edits pay their size from a budget of their own; a refused one is neither stored nor
// broadcast, and other requests do not pay from it.
TEST_F(ControlTest, ChatBudget) {
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  options.now = [clock] { return *clock; };
  const proto::ServerMessage too_many = sm::Error{ErrorCode::ProtocolError, "too many requests"};
  struct Case {
    std::string name;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> budget;  // rate, burst; none: default
    int posted;  // of 20 largest posts sent at once
    int per_second;
  };
  // In the default row 64 KiB would hold 16 bodies of 4096 bytes, yet 14 posts pass, because a
  // post is charged for more than its text. A burst of 1 is below the price of any post; one is
  // let through even so, or nobody could ever post, and a second at a rate of 1 does not make up
  // for it.
  const std::vector<Case> cases = {
      {"default: 64 KiB at once, 16 KiB a second", std::nullopt, 14, 3},
      {"a burst below one post still lets one through", std::pair(1u, 1u), 1, 0},
      {"budget off", std::pair(0u, 1u), 20, 20},
  };
  const std::string body(4096, 'x');
  std::uint8_t who = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read from a fresh ControlOptions and set in each row, because the previous row's values
    // would otherwise stay in force.
    options.chat_budget = c.budget ? c.budget->first : ControlOptions{}.chat_budget;
    options.chat_burst = c.budget ? c.budget->second : ControlOptions{}.chat_burst;
    auto conn = connect();
    admit(*conn, hello("Ann", ++who));
    send(*conn, cm::SubscribeChat{1});
    ASSERT_TRUE(recv(*conn));  // MessageHistory
    // The storage is common to the rows, so the test counts the difference. At most 35 posts are
    // made over the whole table, which fits into the page of 200.
    const auto stored_before = storage->history(1, std::nullopt, 200)->messages.size();
    for (int i = 0; i < 20; ++i) send(*conn, cm::PostMessage{1, std::nullopt, body});
    std::optional<std::uint64_t> last_id;
    // Replies come in the order of the posts, so the accepted ones must be the first and the
    // refused ones the rest.
    for (int i = 0; i < 20; ++i) {
      auto m = recv(*conn);
      ASSERT_TRUE(m.has_value());
      if (i < c.posted) {
        ASSERT_TRUE(std::holds_alternative<sm::MessagePosted>(*m)) << fmt::format("{}", *m);
        last_id = std::get<sm::MessagePosted>(*m).msg.id;
      } else {
        EXPECT_EQ(*m, too_many) << i;
      }
    }
    // What was refused must not have been stored either, even though the sender alone was told
    // about it.
    EXPECT_EQ(storage->history(1, std::nullopt, 200)->messages.size() - stored_before,
              static_cast<std::size_t>(c.posted));
    ASSERT_TRUE(last_id.has_value());
    // The Ping is answered although the chat budget is spent, so it does not pay from it.
    EXPECT_TRUE(sync(*conn).empty());
    // In the row with the budget off an edit would go through, so there is no refusal to look for.
    if (c.per_second != 20) {
      // Refused without any edit having been made before, so edits draw on the same budget that
      // the posts have used up.
      send(*conn, cm::EditMessage{*last_id, body});
      EXPECT_EQ(recv(*conn), too_many);
    }
    // A second later, that second's worth goes through; edits pay the same way.
    *clock += 1s;
    for (int i = 0; i < 5; ++i) send(*conn, cm::EditMessage{*last_id, body});
    int edited = 0;
    for (int i = 0; i < 5; ++i) {
      auto m = recv(*conn);
      ASSERT_TRUE(m.has_value());
      // Adds 1 for an edit that was carried out and 0 for a refusal.
      edited += std::holds_alternative<sm::MessageEdited>(*m);
    }
    // Only five edits are sent, so the row with the budget off reaches 5 and not its 20.
    EXPECT_EQ(edited, std::min(c.per_second, 5));
    // Requests that post nothing do not pay from it, even with the chat budget spent.
    send(*conn, cm::DeleteMessage{*last_id});
    auto deleted = recv(*conn);
    EXPECT_TRUE(deleted && std::holds_alternative<sm::MessageDeleted>(*deleted));
    EXPECT_FALSE(conn->done);
    conn->client->finish();
    run_until([&] { return conn->done; });
  }
}

TEST_F(ControlTest, SessionCaps) {
  ASSERT_TRUE(storage->ban(token_of(0xBB), "Mallory").has_value());
  const asio::ip::udp::endpoint mapped{asio::ip::make_address("::ffff:192.168.1.20"), 40000};
  struct Case {
    std::string name;
    quic::CapLimits caps;
    std::vector<asio::ip::udp::endpoint> admitted;
    asio::ip::udp::endpoint refused;
  };
  // A per-address limit of 0 means none, so the first row is about the total alone. In the second,
  // the third client comes from another host and does not count against the first two. In the
  // loopback row three clients share an address despite a limit of 1, and the next one fails on
  // the total of 3, though its own address is new.
  std::vector<Case> cases = {
      {"total",
       {.total = 2, .per_address = 0},
       {lan_peer(1, 20), lan_peer(1, 21)},
       lan_peer(1, 22)},
      {"per address",
       {.total = 1024, .per_address = 2, .loopback_exempt = true},
       {lan_peer(1), lan_peer(2), lan_peer(3, 21)},
       lan_peer(4)},
      {"loopback is exempt from the address cap, not from the total",
       {.total = 3, .per_address = 1, .loopback_exempt = true},
       {loopback_peer(1), loopback_peer(2), loopback_peer(3)},
       lan_peer()},
      {"a mapped address is its IPv4 address",
       {.total = 1024, .per_address = 1, .loopback_exempt = true},
       {lan_peer()},
       mapped},
      {"the server's own caps", kSessionCaps, {}, lan_peer()},
  };
  // Fills the server's own per-address limit: 32 sessions from one address are admitted, and the
  // next one from there is refused.
  cases.back().admitted.assign(32, lan_peer());
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::log::Capture local;
    make_state(std::nullopt, false, true, c.caps);
    std::vector<std::shared_ptr<Conn>> conns;
    for (std::size_t i = 0; i < c.admitted.size(); ++i) {
      conns.push_back(connect(c.admitted[i]));
      // The index serves as the token, so the members of a row differ from each other and from the
      // two refused below.
      admit(*conns.back(), hello("user", static_cast<std::uint8_t>(i)));
    }
    // Refused before the ban check (a banned token hears "server full") and before the
    // discriminator step (no users row for a new name).
    const std::string name = fmt::format("Carl{}", row++);
    // Mallory would be refused for the ban in any case, so the answer "server full" shows which
    // check comes first. The other client has nothing against it but the cap.
    for (const auto& h : {hello("Mallory", 0xBB), hello(name, 0xC0)}) {
      vl::log::Capture refusal;
      auto full = connect(c.refused);
      send(*full, h);
      EXPECT_EQ(
          recv_all(*full),
          (std::vector<proto::ServerMessage>{sm::Error{ErrorCode::ServerFull, "server full"}}));
      run_until([&] { return full->done; });
      // A refusal for lack of room is delivered like any other: the stream is finished in order
      // and not cut off while the client is still reading.
      EXPECT_TRUE(full->trace->finished);
      EXPECT_FALSE(full->trace->aborted);
      bool logged = false;
      for (const auto& r : refusal.records()) {
        if (r.message == "control connection ended" && r.field("err") == "Refused(\"server full\")")
          logged = true;
      }
      EXPECT_TRUE(logged);
    }
    // The two refused clients took no place, and none of the admitted ones lost theirs.
    EXPECT_EQ(state->all_sessions().size(), c.admitted.size());
    // Asks for the name with a different token and gets number 1, which is only possible if the
    // refused client was given none.
    EXPECT_EQ(*storage->discriminator_for(token_of(0xC1), name), 1);
    // A session that ends gives its place back.
    conns.front()->client->finish();
    // The place is free only when the task has ended, so the next client must not try before that.
    // The first session is of the same address as the refused client in the rows where the address
    // was the limit.
    run_until([&] { return conns.front()->done; });
    auto later = connect(c.refused);
    // Number 2, since number 1 went to the other token in the check above.
    EXPECT_EQ(admit(*later, hello(name, 0xC0)).identity.discriminator, 2);
    conns.push_back(later);
    for (auto& conn : conns) conn->client->finish();
    run_until([&] {
      return std::all_of(conns.begin(), conns.end(), [](auto& conn) { return conn->done; });
    });
  }
}

// A client that floods tiny requests and never reads is ended like one that gets large replies.
TEST_F(ControlTest, ClientThatNeverReadsTinyRepliesIsEnded) {
  // Otherwise most of the Pings would be refused by the request budget, and the test would be
  // about error replies instead of Pongs.
  options.control_budget = 0;
  auto deaf = connect(lan_peer(), 0);  // writes wait as soon as anything is unread
  admit(*deaf, hello("Deaf"));
  // Each queued Pong holds at least 64 bytes in memory, so these pass the 1 MiB bound.
  Bytes pings;
  // 1 MiB divided by 64 gives 16,384 Pings. Counting only their few bytes on the wire would leave
  // the total far below the bound, so the test depends on the memory of each entry being counted.
  for (std::uint64_t n = 0; n < kOutgoingLimitBytes / 64; ++n) {
    const auto frame = frame_bytes(cm::Ping{n});
    pings.insert(pings.end(), frame.begin(), frame.end());
  }
  // Sent in one write, because the client never takes an answer and has nothing to wait for
  // between the requests.
  write_raw(*deaf, pings);
  run_until([&] { return deaf->done; });
  // The connection is broken off, not finished in order: with the client not reading, the queued
  // replies could never be delivered.
  EXPECT_TRUE(deaf->trace->aborted);
  EXPECT_TRUE(state->all_sessions().empty());
  EXPECT_TRUE(logs.contains(vl::log::Level::Warn, "voice_lumna_server::control",
                            "control: outgoing queue full, ending session"));
}

}  // namespace
}  // namespace vl::server
