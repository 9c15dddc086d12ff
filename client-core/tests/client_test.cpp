// Client connection against a scripted QUIC server and UDP peers on loopback.
#include "vl/client_core/client.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_server.hpp"
#include "vl/protocol/format.hpp"
#include "vl/runtime/log.hpp"

namespace vl::client_core {
namespace {

namespace proto = vl::protocol;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::Bytes;
using test::Raw;
using test::Script;
using Result = std::expected<void, ClientError>;

constexpr std::uint64_t kToken = 0x0102030405060708ull;
// kToken as it stands on the wire, lowest byte first. Written out by hand, so a change of byte
// order in the client shows up as a mismatch instead of being mirrored here.
const Bytes kTokenLe = {8, 7, 6, 5, 4, 3, 2, 1};

// Builds the 12 bytes that open each client datagram: the eight token bytes, then seq, lowest byte
// first. voice_header(2) ends in 2, 0, 0, 0.
Bytes voice_header(std::uint32_t seq) {
  Bytes b = kTokenLe;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  return b;
}

// The next datagram that carries voice, passing over header-only refreshes.
asio::awaitable<std::optional<test::Datagram>> next_voice(test::UdpPeer& peer) {
  // A receive that gives nothing is returned as well, so a missing datagram ends the wait and the
  // caller sees an empty result. Length is the sole test: a voice packet with no payload would
  // look like a refresh and be passed over.
  for (;;) {
    auto got = co_await peer.recv();
    if (!got || got->bytes.size() != proto::kClientVoiceHeader) co_return got;
  }
}

Bytes concat_bytes(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One io_context drives the client, the scripted server and the UDP peers of a test. It is a
// fixture member, so it outlives the objects built from it in a test body.
class ClientTest : public ::testing::Test {
 protected:
  static ConnectOptions options_for(udp::endpoint server) {
    ConnectOptions o;
    o.server_addr = server;
    o.server_name = "localhost";
    o.name = "Ann";
    // Sixteen different bytes, 0 to 15, so a shifted or reversed token would not compare equal to
    // the one in Hello.
    for (std::uint8_t i = 0; i < 16; ++i) o.client_token[i] = i;
    return o;
  }
  // gtest's ASSERT macros leave the function with a plain return, which a coroutine may not
  // contain. The bodies therefore use EXPECT and leave with co_return, and the tests assert only
  // on the bool that comes back from here.
  bool run(std::function<asio::awaitable<void>()> body) { return test::run(io_, std::move(body)); }

  asio::io_context io_;
};

// Checks the variant order, message() and debug() in one table. The fmt formatter is the way in:
// "{}" must give the display text and "{:?}" the debug text.
TEST(ClientErrorText, DisplayAndDebugOfEveryVariant) {
  vl::quic::Error timed_out;
  timed_out.kind = vl::quic::ErrorKind::handshake_timeout;
  vl::quic::Error refused;
  refused.kind = vl::quic::ErrorKind::connect_refused;
  refused.detail = "bad name";
  const auto addr = udp::endpoint(asio::ip::make_address("10.0.0.2"), 5050);
  struct Case {
    ClientError error;
    std::string display;
    std::string debug;
  };
  // Rows stand in the order of ClientError's alternatives, because the loop expects row i to have
  // index i: Io is 0 and MessageTooLarge 9. The index numbers in the FirstAnswerCase table rest on
  // the same order, so a new alternative in the middle moves them too. The 98 in the first row is
  // Linux's number for address_in_use.
  const std::vector<Case> cases = {
      {ClientError::Io{std::make_error_code(std::errc::address_in_use), "Address already in use"},
       "io: Address already in use", "Io(Os { code: 98, message: \"Address already in use\" })"},
      {ClientError::Tls{"parse cert: bad"}, "tls: parse cert: bad", "Tls(\"parse cert: bad\")"},
      {ClientError::QuicConnect{addr, refused},
       "quic connect to 10.0.0.2:5050: connection refused by the transport: bad name",
       "QuicConnect { addr: 10.0.0.2:5050, source: \"connection refused by the transport: bad "
       "name\" }"},
      {ClientError::QuicHandshake{timed_out}, "quic handshake: handshake timed out",
       "QuicHandshake(\"handshake timed out\")"},
      {ClientError::QuicStream{"open_bi: stream closed"}, "quic stream: open_bi: stream closed",
       "QuicStream(\"open_bi: stream closed\")"},
      {ClientError::Codec{proto::CodecError::decode(proto::WireFormatError::InvalidBool)},
       "codec: decode: invalid boolean byte", "Codec(Decode(InvalidBool))"},
      {ClientError::ServerError{proto::ErrorCode::NotAuthenticated, "no"},
       "server responded with error: NotAuthenticated \xE2\x80\x94 no",
       "ServerError { code: NotAuthenticated, message: \"no\" }"},
      {ClientError::UnexpectedFirstMessage{proto::server::Pong{7}},
       "expected Welcome from server, got Pong { nonce: 7 }",
       "UnexpectedFirstMessage(Pong { nonce: 7 })"},
      {ClientError::Closed{}, "connection closed", "Closed"},
      {ClientError::MessageTooLarge{1489}, "message too large: 1489 bytes",
       "MessageTooLarge(1489)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.error.index(), i);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
  // Row 3 holds a QuicHandshake whose kind is handshake_timeout; row 2 is a QuicConnect, which
  // must answer false whatever it wraps.
  EXPECT_TRUE(cases[3].error.handshake_timed_out());
  EXPECT_FALSE(cases[2].error.handshake_timed_out());
}

// ---- the first answer ----

struct FirstAnswerCase {
  std::string name;
  Script script;
  std::size_t index;  // ClientError alternative
  std::string error;
};

// Each row gives the server an answer that is not a Welcome, and connect() must fail with the
// listed alternative and text. A refusal followed at once by a close still has to come out as the
// refusal, not as a lost connection.
TEST_F(ClientTest, FirstAnswerOtherThanWelcomeFailsTheConnect) {
  const proto::ServerMessage refusal =
      proto::server::Error{proto::ErrorCode::ProtocolVersionMismatch, "x"};
  // The Raw rows give the bytes as they stand: four length bytes, lowest first, then the body. 01
  // 00 01 00 is 1 + 65536 = 65537 and is refused from the length alone, as no body follows. A
  // length of 0 leaves no variant index to read; a body of 0x10 names no known variant; a length
  // of 5 with one byte sent ends after 1 byte.
  const std::vector<FirstAnswerCase> cases = {
      {"error",
       {{refusal}, Script::Then::KeepReading},
       6,
       "server responded with error: ProtocolVersionMismatch \u2014 x"},
      {"error, then the server closes at once",
       {{refusal}, Script::Then::CloseConnection},
       6,
       "server responded with error: ProtocolVersionMismatch \u2014 x"},
      {"pong",
       {{proto::server::Pong{7}}, Script::Then::KeepReading},
       7,
       "expected Welcome from server, got Pong { nonce: 7 }"},
      {"stream finished",
       {{}, Script::Then::FinishStream},
       4,
       "quic stream: read len: stream finished early after 0 bytes"},
      {"connection closed",
       {{}, Script::Then::CloseConnection},
       4,
       "quic stream: read len: connection lost: closed by peer with application code 0: "
       "\"scripted close\""},
      {"oversized frame",
       {{Raw{{0x01, 0x00, 0x01, 0x00}}}, Script::Then::KeepReading},
       9,
       "message too large: 65537 bytes"},
      {"empty frame",
       {{Raw{{0, 0, 0, 0}}}, Script::Then::KeepReading},
       5,
       "codec: decode: unexpected end of input"},
      {"unknown variant",
       {{Raw{{1, 0, 0, 0, 0x10}}}, Script::Then::KeepReading},
       5,
       "codec: decode: invalid variant index"},
      {"body cut short",
       {{Raw{{5, 0, 0, 0, 4}}}, Script::Then::FinishStream},
       4,
       "quic stream: read body: stream finished early after 1 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each row keeps the frames and closes of one row out of the next.
    test::ScriptedServer server(io_, c.script);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      auto client = co_await Client::connect(io_, options_for(server.address()));
      EXPECT_FALSE(client.has_value());
      // EXPECT does not stop the body, and error() may not be called on an expected that holds a
      // value.
      if (client) co_return;
      EXPECT_EQ(client.error().index(), c.index) << client.error().debug();
      EXPECT_EQ(client.error().message(), c.error);
    }));
  }
}

TEST_F(ClientTest, WelcomeGivesTheClientAndAnnouncesTheVoiceAddress) {
  // Stands in for the server's voice port: its port number goes into the Welcome, and the client
  // is to send voice there.
  test::UdpPeer voice(io_);
  test::ScriptedServer server(io_, test::welcome_script(voice.address().port()));
  auto options = options_for(server.address());
  options.account_id = 9;
  options.admin_token = "secret";
  // Has to exist before connect(), or the handshake record would be gone by the time it is looked
  // for.
  vl::log::Capture log;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) co_return;
    const auto records = log.records();
    const auto ok = std::find_if(records.begin(), records.end(),
                                 [](const auto& r) { return r.message == "client: handshake ok"; });
    EXPECT_NE(ok, records.end());
    if (ok != records.end()) {
      EXPECT_EQ(ok->level, vl::log::Level::Debug);
      EXPECT_EQ(ok->field("peer"), fmt::format("127.0.0.1:{}", server.address().port()));
    }
    const auto welcome = test::sample_welcome(voice.address().port());
    EXPECT_EQ(client->identity, welcome.identity);
    EXPECT_EQ(client->user_id, 42u);
    EXPECT_EQ(client->role, proto::Role::Admin);
    EXPECT_EQ(client->channels, welcome.channels);
    EXPECT_EQ(client->voice_token, kToken);
    EXPECT_EQ(client->voice_addr, test::loopback(voice.address().port()));

    // The header-only announcement comes first, with the first sequence number, which it
    // leaves for the first voice.
    auto hello = co_await voice.recv();
    EXPECT_TRUE(hello.has_value());
    if (!hello) co_return;
    EXPECT_EQ(hello->bytes, voice_header(0));
    // Announcement and voice share one socket, so a peer can learn from the announcement's source
    // where to send voice.
    EXPECT_EQ(hello->from.port(), client->voice_socket->local_endpoint().port());

    EXPECT_TRUE(client->send_voice(Bytes{0xAA, 0xBB}).has_value());
    auto first = co_await next_voice(voice);
    EXPECT_EQ(first->bytes, concat_bytes(voice_header(0), {0xAA, 0xBB}));

    // The header takes 12 bytes, so 1489 would make a datagram of 1501, one over the 1500 that
    // 1488 fills exactly. The refusal names the payload length, not the datagram's.
    auto refused = client->send_voice(Bytes(1489, 1));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "message too large: 1489 bytes");
    }
    EXPECT_TRUE(client->send_voice(Bytes(1488, 3)).has_value());
    auto largest = co_await next_voice(voice);
    EXPECT_EQ(largest->bytes.size(), 1500u);
    EXPECT_EQ(Bytes(largest->bytes.begin(), largest->bytes.begin() + 12), voice_header(2))
        << "the refused packet used up sequence number 1";

    const auto& frames = server.observed().frames;
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
      proto::client::Hello expected{4, options.client_token, "Ann", 9, "secret"};
      EXPECT_EQ(frames[0], proto::ClientMessage{expected});
    }
    co_await Client::close(std::move(*client));
  }));
}

// A configured address is taken whole, port included; without one, the server's address is joined
// with the announced port.
TEST(VoiceAddress, AnnouncedPortOrConfiguredAddress) {
  struct Case {
    std::string server;
    std::optional<udp::endpoint> voice_addr;
    std::uint16_t voice_port;
    udp::endpoint expected;
  };
  const auto v4 = [](const char* a, std::uint16_t p) {
    return udp::endpoint(asio::ip::make_address(a), p);
  };
  // A link-local address means nothing without its interface, so the scope id of the server's
  // address has to survive the change of port from 5050 to 6001.
  asio::ip::address_v6 scoped = asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  const std::vector<Case> cases = {
      {"10.0.0.2", std::nullopt, 5051, v4("10.0.0.2", 5051)},
      {"10.0.0.2", v4("10.0.0.9", 7000), 5051, v4("10.0.0.9", 7000)},
      {"fe80::1%3", std::nullopt, 6001, udp::endpoint(scoped, 6001)},
  };
  for (const auto& c : cases) {
    ConnectOptions o;
    o.server_addr =
        c.server == "fe80::1%3" ? udp::endpoint(scoped, 5050) : v4(c.server.c_str(), 5050);
    o.voice_addr = c.voice_addr;
    const auto got = voice_address(o, c.voice_port);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got.address().is_v6() ? got.address().to_v6().scope_id() : 0u,
              c.expected.address().is_v6() ? c.expected.address().to_v6().scope_id() : 0u);
  }
}

TEST_F(ClientTest, ConfiguredVoiceAddressWinsOverTheAnnouncedPort) {
  test::UdpPeer announced(io_);
  test::UdpPeer configured(io_);
  test::ScriptedServer server(io_, test::welcome_script(announced.address().port()));
  auto options = options_for(server.address());
  options.voice_addr = configured.address();
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options);
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    EXPECT_TRUE(client->send_voice(Bytes{1}).has_value());
    // The announcement is taken first with plain recv(), since next_voice() would pass over it.
    auto a = co_await configured.recv();
    auto b = co_await next_voice(configured);
    EXPECT_TRUE(a && b);
    if (a && b) {
      EXPECT_EQ(a->bytes, voice_header(0));
      EXPECT_EQ(b->bytes, concat_bytes(voice_header(0), {1}));
    }
    // Both datagrams have reached the configured peer by now, so 200 ms without one here shows
    // that the announced port is not served as well.
    EXPECT_FALSE((co_await announced.recv(200ms)).has_value());
    co_await Client::close(std::move(*client));
  }));
}

// ---- set-up failures ----

TEST_F(ClientTest, HandshakeNotFinishedInTimeIsQuicHandshakeTimedOut) {
  test::UdpPeer silent(io_);  // takes the Initial packets and never answers
  auto options = options_for(silent.address());
  options.connect_timeout = 300ms;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options);
    EXPECT_FALSE(client.has_value());
    if (client) co_return;
    EXPECT_TRUE(client.error().handshake_timed_out()) << client.error().debug();
    EXPECT_EQ(client.error().message(), "quic handshake: handshake timed out");
  }));
}

// The transport's limit lies one second behind the connect timeout, so the connect timeout runs
// out first. The addition stops at the largest duration: max - 1s gives exactly max, and max stays
// max, where a plain sum would overflow a signed count. A timeout of 0 still gives 1 s.
TEST(TransportHandshakeTimeout, OneSecondBeyondTheConnectTimeoutWhateverItsSize) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds connect_timeout;
    nanoseconds expected;
  };
  const std::vector<Case> cases = {
      {5s, 6s},
      {std::chrono::hours(24), std::chrono::hours(24) + 1s},
      {std::chrono::hours(24 * 365), std::chrono::hours(24 * 365) + 1s},
      {nanoseconds::max() - 1s, nanoseconds::max()},
      {nanoseconds::max(), nanoseconds::max()},
      {0s, 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_handshake_timeout(c.connect_timeout), c.expected)
        << c.connect_timeout.count();
  }
}

// Connects with no descriptor left for the endpoint's socket; exits 0 when that gave Io with
// the system's code.
[[noreturn]] void connect_without_descriptors() {
  asio::io_context io;
  // The loop's own descriptors are made when first needed: make them before the limit.
  asio::steady_timer warm_timer(io);
  udp::socket warm_socket(io);
  // dup() gives the lowest free number, and closing it frees that number again. As a limit it
  // allows only lower ones: if 0 to 7 are open, probe is 8, the limit is 8, and the next open
  // fails with EMFILE.
  const int probe = ::dup(0);
  ::close(probe);
  const rlimit lim{static_cast<rlim_t>(probe), static_cast<rlim_t>(probe)};
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ConnectOptions o;
  o.server_addr = test::loopback(5050);
  o.server_name = "localhost";
  // Stays 2 when the coroutine never finishes, apart from 1 for a wrong result.
  int status = 2;
  // Named rather than passed as a temporary: the coroutine reaches its captures through the lambda
  // object, which must live until io.run() returns.
  auto attempt = [&]() -> asio::awaitable<void> {
    auto r = co_await Client::connect(io, o);
    const auto* e = r ? nullptr : r.error().get<ClientError::Io>();
    const bool ok = e != nullptr && e->code.value() == EMFILE &&
                    r.error().debug() == "Io(Os { code: 24, message: \"Too many open files\" })";
    status = ok ? 0 : 1;
  };
  asio::co_spawn(io, attempt(), asio::detached);
  io.run();
  std::_Exit(status);
}

TEST(ClientEndpointFailure, IoCarriesTheSystemErrorCode) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's vptr check reads memory through a pipe, which a process without descriptors cannot
  // open: it then reports every checked call as a fault.
  GTEST_SKIP() << "needs file descriptors for the sanitizers' own checks";
#endif
  // EXPECT_EXIT runs the call in a child process, so neither the lowered limit nor the exit
  // touches the other tests.
  EXPECT_EXIT(connect_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClientTest, Ipv6ServerOnTheIpv4EndpointIsQuicConnect) {
  auto options = options_for(udp::endpoint(asio::ip::make_address("::1"), 5050));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options);
    EXPECT_FALSE(client.has_value());
    if (client) co_return;
    // Index 2 is QuicConnect. Only the start of the text is compared, up to the address, as the
    // rest is the transport's wording; the brackets come from format_addr().
    EXPECT_EQ(client.error().index(), 2u);
    EXPECT_TRUE(client.error().message().starts_with("quic connect to [::1]:5050: "))
        << client.error().message();
    EXPECT_TRUE(client.error().debug().starts_with("QuicConnect { addr: [::1]:5050, source: "));
  }));
}

TEST_F(ClientTest, PeerFallingSilentAfterTheHandshakeEndsByIdleTimeout) {
  test::ScriptedServer server(io_, Script{});  // never answers Hello
  test::Relay path(io_, server.address());
  auto options = options_for(path.address());
  // Keep-alives every 100 ms go on leaving but hear nothing back; with no packet from the peer the
  // 500 ms idle timeout has to end the connection.
  options.keep_alive = 100ms;
  options.idle_timeout = 500ms;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    // Runs beside the connect, which is waiting for a Welcome meanwhile. The cut comes only after
    // Hello has reached the server, so the handshake is known to be over and the failure must come
    // from reading the stream, not from a handshake timeout.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          if (co_await test::co_eventually([&] { return !server.observed().frames.empty(); })) {
            path.set_blackhole(true);
          }
        },
        asio::detached);
    auto client = co_await Client::connect(io_, options);
    EXPECT_FALSE(client.has_value());
    if (client) co_return;
    EXPECT_EQ(client.error().message(), "quic stream: read len: connection lost: timed out (idle)");
  }));
}

// The keep-alives hold the connection open, so only the connect bound can end the wait.
TEST_F(ClientTest, HelloNeverAnsweredIsQuicHandshakeTimedOut) {
  test::ScriptedServer server(io_, Script{});  // reads Hello, never answers
  auto options = options_for(server.address());
  options.connect_timeout = 1s;
  options.keep_alive = 100ms;
  options.idle_timeout = 60s;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options);
    EXPECT_FALSE(client.has_value());
    if (client) co_return;
    // The connect timeout covers the wait for Welcome as well as the QUIC handshake, and gives the
    // same error for both.
    EXPECT_TRUE(client.error().handshake_timed_out()) << client.error().debug();
    EXPECT_EQ(client.error().message(), "quic handshake: handshake timed out");
    EXPECT_EQ(server.observed().frames.size(), 1u);  // Hello went out
  }));
}

// ---- the receive tasks ----

// A connected client with its voice peer and the client's own voice address.
struct Connected {
  Client client;
  udp::endpoint client_voice;
};

// voice must be the peer whose port the Welcome names, or no announcement arrives and the result
// is empty. The announcement is consumed here, so the next recv() on voice sees what came after
// it.
asio::awaitable<std::optional<Connected>> connect_with_voice(asio::io_context& io,
                                                             const ConnectOptions& options,
                                                             test::UdpPeer& voice) {
  auto client = co_await Client::connect(io, options);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  if (!client) co_return std::nullopt;
  auto announced = co_await voice.recv();
  EXPECT_TRUE(announced.has_value());
  if (!announced) co_return std::nullopt;
  co_return Connected{std::move(*client), announced->from};
}

// Sends six datagrams, of which three may reach voice_rx. A server datagram opens with two 32-bit
// numbers, lowest byte first, and what follows is the payload; a bare header or less is not passed
// on.
TEST_F(ClientTest, VoiceReceiveFiltersSourceAndLength) {
  test::UdpPeer voice(io_);
  test::UdpPeer stranger(io_);
  test::ScriptedServer server(io_, test::welcome_script(voice.address().port()));
  vl::log::Capture log;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_with_voice(io_, options_for(server.address()), voice);
    if (!c) co_return;
    // Well formed, so its source is the only ground for dropping it.
    const Bytes from_stranger = {9, 0, 0, 0, 1, 0, 0, 0, 0xEE};
    stranger.send_to(from_stranger, c->client_voice);
    voice.send_to({5, 0, 0, 0, 1, 0, 0}, c->client_voice);     // 7 bytes
    voice.send_to({5, 0, 0, 0, 2, 0, 0, 0}, c->client_voice);  // the header alone: not voice
    voice.send_to({6, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB}, c->client_voice);
    voice.send_to({7, 0, 0, 0, 4, 0, 0, 0, 0xCC}, c->client_voice);
    Bytes oversized(1600, 0x11);  // cut to 1500 by the receive
    voice.send_to(oversized, c->client_voice);

    // recv() gives packets in order, so a datagram let through by mistake would appear in place of
    // the one expected. The last row is the cut one: 1500 - 8 = 1492 payload bytes, and both
    // header numbers are read from 0x11 bytes.
    const std::vector<proto::VoicePacket> expected = {
        {{0xAA, 0xBB}, 6, 3}, {{0xCC}, 7, 4}, {Bytes(1492, 0x11), 0x11111111, 0x11111111}};
    for (const auto& want : expected) {
      auto got = co_await c->client.voice_rx.recv();
      EXPECT_TRUE(got.has_value());
      if (got) {
        EXPECT_EQ(*got, want);
      }
    }
    // tasks[1] receives voice; a malformed datagram must not end it.
    EXPECT_FALSE(c->client.tasks[1].finished());
    bool logged = false;
    for (const auto& r : log.records()) {
      // The 7-byte datagram is the one that counts as malformed. The checks run for each such
      // record, so one for the bare 8-byte header would fail here.
      if (r.message == "client: malformed voice datagram") {
        logged = true;
        EXPECT_EQ(r.level, vl::log::Level::Trace);
        EXPECT_EQ(r.target, kClientLogTarget);
        EXPECT_EQ(r.field("err"), "frame too short: need 8 bytes, got 7");
      }
    }
    EXPECT_TRUE(logged);
    co_await Client::close(std::move(c->client));
  }));
}

// The announcement goes out again about a second later, still with the next sequence number,
// so one lost first datagram does not leave us deaf. (The whole schedule is VoiceRefresh's
// table test.)
TEST_F(ClientTest, TheAnnouncementIsRefreshedWithTheNextSequenceNumber) {
  test::UdpPeer voice(io_);
  test::ScriptedServer server(io_, test::welcome_script(voice.address().port()));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_with_voice(io_, options_for(server.address()), voice);
    if (!c) co_return;
    // Taken after the announcement arrived, a little later than it was sent, so the measured gap
    // can come out short of the full second; 900 ms leaves room for that.
    const auto announced = std::chrono::steady_clock::now();
    auto refresh = co_await voice.recv();
    EXPECT_TRUE(refresh.has_value());
    if (!refresh) co_return;
    EXPECT_GE(std::chrono::steady_clock::now() - announced, 900ms);
    EXPECT_EQ(refresh->bytes, voice_header(0));
    EXPECT_EQ(refresh->from, c->client_voice);
    // Voice still starts at 0.
    EXPECT_TRUE(c->client.send_voice(Bytes{0x01}).has_value());
    auto first = co_await next_voice(voice);
    EXPECT_TRUE(first.has_value());
    if (first) {
      EXPECT_EQ(first->bytes, concat_bytes(voice_header(0), {0x01}));
    }
    co_await Client::close(std::move(c->client));
  }));
}

// Voice that went out stands in for a start refresh; a packet the client refused did not go
// out and stands in for nothing.
TEST_F(ClientTest, VoiceSentMeanwhileSkipsTheStartRefresh) {
  struct Case {
    const char* label;
    Bytes packet;
    std::size_t refreshes;  // header-only datagrams after the announcement
  };
  const std::vector<Case> cases = {
      {"voice going out", Bytes{0x01}, 0},
      {"a packet too large to go out", Bytes(1489, 0x01), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::UdpPeer voice(io_);
    test::ScriptedServer server(io_, test::welcome_script(voice.address().port()));
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      auto conn = co_await connect_with_voice(io_, options_for(server.address()), voice);
      if (!conn) co_return;
      Client& client = conn->client;
      // Talking until the refresh task has decided on the first start refresh (its schedule
      // then moves on), at most 10 s.
      const auto first_due = client.voice_refresh->due();
      // Sending voice does not move due() during the start phase; take() alone does, by counting
      // the slot whether it sends or not. A changed due() thus means the decision has fallen.
      bool decided = false;
      for (int i = 0; i < 1000 && !decided; ++i) {
        (void)client.send_voice(c.packet);
        co_await test::sleep_for(10ms);
        decided = client.voice_refresh->due() != first_due;
      }
      EXPECT_TRUE(decided);
      // A marked last datagram: everything sent before it has arrived once it has.
      EXPECT_TRUE(client.send_voice(Bytes{0xEE}).has_value());
      std::size_t refreshes = 0;
      for (;;) {
        auto got = co_await voice.recv();
        EXPECT_TRUE(got.has_value());
        // 0xEE ends no other datagram here: refreshes end in the zero top byte of the sequence
        // number, and the voice in 0x01.
        if (!got || got->bytes.back() == 0xEE) break;
        if (got->bytes.size() == proto::kClientVoiceHeader) ++refreshes;
      }
      EXPECT_EQ(refreshes, c.refreshes);
      co_await Client::close(std::move(client));
    }));
  }
}

// Two messages follow the Welcome and the server then closes at once. What was already received
// has to come out of server_rx in order before the channel reports its end.
TEST_F(ClientTest, MessagesAfterWelcomeArriveBeforeTheEndOfTheStream) {
  test::UdpPeer voice(io_);
  Script script = test::welcome_script(voice.address().port());
  script.answer.push_back(proto::ServerMessage{proto::server::ChannelState{0, {}}});
  script.answer.push_back(proto::ServerMessage{proto::server::Kicked{"bye"}});
  script.then = Script::Then::CloseConnection;
  test::ScriptedServer server(io_, script);
  vl::log::Capture log;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options_for(server.address()));
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    auto a = co_await client->server_rx.recv();
    auto b = co_await client->server_rx.recv();
    EXPECT_EQ(a, (proto::ServerMessage{proto::server::ChannelState{0, {}}}));
    EXPECT_EQ(b, (proto::ServerMessage{proto::server::Kicked{"bye"}}));
    EXPECT_FALSE((co_await client->server_rx.recv()).has_value()) << "the channel ends";
    // tasks[0] reads the control stream. Joining it first makes sure its last log record has been
    // written.
    co_await client->tasks[0].join();
    EXPECT_TRUE(
        log.contains(vl::log::Level::Trace, kClientLogTarget, "client: control read ended"));
    for (const auto& r : log.records()) {
      if (r.message == "client: control read ended") {
        EXPECT_TRUE(r.field("err").starts_with("QuicStream(\"read len: connection lost: "))
            << r.field("err");
      }
    }
  }));
}

// tasks[0] reads the control stream and tasks[1] the voice socket. A task waiting for input does
// not see its receiver go; it takes one more message or packet to find the channel closed and
// finish.
TEST_F(ClientTest, EachReceiveTaskEndsOnceItsReceiverIsGone) {
  test::UdpPeer voice(io_);
  test::ScriptedServer server(io_, test::welcome_script(voice.address().port()));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_with_voice(io_, options_for(server.address()), voice);
    if (!c) co_return;
    auto& client = c->client;
    { auto gone = std::move(client.server_rx); }
    // Gives the task time to run, so that not having finished means something.
    co_await test::sleep_for(20ms);
    EXPECT_FALSE(client.tasks[0].finished()) << "it only notices at the next message";
    proto::ServerMessage pong = proto::server::Pong{1};
    EXPECT_TRUE(co_await server.push(std::move(pong)));
    EXPECT_TRUE(co_await test::co_eventually([&] { return client.tasks[0].finished(); }));

    { auto gone = std::move(client.voice_rx); }
    EXPECT_FALSE(client.tasks[1].finished());
    // One payload byte makes it voice; a bare header would be dropped before reaching the channel.
    voice.send_to({1, 0, 0, 0, 1, 0, 0, 0, 0xAA}, c->client_voice);
    EXPECT_TRUE(co_await test::co_eventually([&] { return client.tasks[1].finished(); }));
  }));
}

TEST_F(ClientTest, DroppingTheClientEndsItsTasksAndItsConnection) {
  test::UdpPeer voice(io_);
  test::ScriptedServer server(io_, test::welcome_script(voice.address().port()));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    // The handles are moved out of the client so the tasks can still be joined after it is
    // destroyed at the end of the inner block.
    std::array<TaskHandle, 2> tasks;
    {
      auto client = co_await Client::connect(io_, options_for(server.address()));
      EXPECT_TRUE(client.has_value());
      if (!client) co_return;
      tasks = std::move(client->tasks);
    }
    // Returns only if destroying the client made the task end; a task left running would hold the
    // test here.
    co_await tasks[0].join();
    co_await tasks[1].join();
    EXPECT_TRUE(co_await test::co_eventually([&] { return server.observed().close.has_value(); }));
  }));
}

// ---- sending and closing ----

TEST_F(ClientTest, CloseSendsGoodbyeThenClosesWithClientShutdown) {
  test::UdpPeer voice(io_);
  test::ScriptedServer server(io_, test::welcome_script(voice.address().port()));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options_for(server.address()));
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    // close() consumes the client, so the task handles are taken out first.
    auto tasks = std::move(client->tasks);
    TaskHandle closing = co_await Client::close(std::move(*client));
    co_await tasks[0].join();
    co_await tasks[1].join();
    co_await closing.join();
    EXPECT_TRUE(co_await test::co_eventually([&] { return server.observed().close.has_value(); }));
    const auto& seen = server.observed();
    EXPECT_EQ(seen.frames.size(), 2u);
    if (seen.frames.size() == 2) {
      EXPECT_EQ(seen.frames[1], proto::ClientMessage{proto::client::Goodbye{}});
    }
    // Seen from the server, the close is the peer's own and at application level, with code 0 and
    // a reason, not a transport error or a timeout.
    if (seen.close) {
      EXPECT_EQ(seen.close->kind, vl::quic::ErrorKind::peer_closed) << seen.close->message();
      EXPECT_TRUE(seen.close->application);
      EXPECT_EQ(seen.close->code, 0u);
      EXPECT_EQ(seen.close->detail, "client shutdown");
    }
  }));
}

// A Goodbye that cannot be written to a connection the server already closed is noted at TRACE;
// the close goes on.
TEST_F(ClientTest, CloseAfterTheServerClosedNotesTheFailedGoodbye) {
  test::UdpPeer voice(io_);
  auto script = test::welcome_script(voice.address().port());
  script.then = Script::Then::CloseConnection;
  test::ScriptedServer server(io_, script);
  vl::log::Capture log;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options_for(server.address()));
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    // An empty result means the client has learned of the close. Without this wait Goodbye might
    // still be accepted for sending, and no failure would be logged.
    EXPECT_FALSE((co_await client->server_rx.recv()).has_value()) << "the connection is gone";
    TaskHandle closing = co_await Client::close(std::move(*client));
    co_await closing.join();
  }));
  // Read after run() has returned, when the closing work was joined. One failed Goodbye must leave
  // one record, neither none nor two.
  std::size_t noted = 0;
  for (const auto& r : log.records()) {
    if (r.message != "client: goodbye write failed") continue;
    ++noted;
    EXPECT_EQ(r.level, vl::log::Level::Trace);
    EXPECT_EQ(r.target, "voice_lumna_client_core::client");
    EXPECT_FALSE(r.field("err").empty());
  }
  EXPECT_EQ(noted, 1u);
}

TEST_F(ClientTest, CloseReachesAServerThatStoppedReading) {
  test::UdpPeer voice(io_);
  auto script = test::welcome_script(voice.address().port());
  script.then = Script::Then::StopReading;
  test::ScriptedServer server(io_, script);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options_for(server.address()));
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    // More than the stream's window: the rest, Goodbye included, cannot leave.
    for (int i = 0; i < 8; ++i) {
      // 8 x 60,000 = 480,000 bytes. Each post must succeed though the server reads nothing: it is
      // enough for the frame to be taken for sending.
      EXPECT_TRUE((co_await client->post_message(1, std::nullopt, std::string(60'000, 'x'))));
    }
    TaskHandle closing = co_await Client::close(std::move(*client));
    co_await closing.join();
    EXPECT_TRUE(co_await test::co_eventually([&] { return server.observed().close.has_value(); }));
    const auto& seen = server.observed();
    // Only Hello was read; the posts and Goodbye were still stuck when the close arrived, so the
    // close does not wait for the stream to drain.
    EXPECT_EQ(seen.frames.size(), 1u);
    if (seen.close) {
      EXPECT_EQ(seen.close->kind, vl::quic::ErrorKind::peer_closed) << seen.close->message();
      EXPECT_EQ(seen.close->detail, "client shutdown");
    }
  }));
}

TEST_F(ClientTest, RequestOperationsSendTheirMessages) {
  test::UdpPeer voice(io_);
  test::ScriptedServer server(io_, test::welcome_script(voice.address().port()));
  using Call = std::function<asio::awaitable<Result>(Client&)>;
  namespace c = proto::client;
  const std::vector<std::pair<Call, proto::ClientMessage>> ops = {
      {[](Client& x) { return x.join_channel(2); }, c::JoinChannel{2}},
      {[](Client& x) { return x.set_echo(true); }, c::SetEcho{true}},
      {[](Client& x) { return x.set_presence(proto::Presence::Dnd); },
       c::SetPresence{proto::Presence::Dnd}},
      {[](Client& x) { return x.subscribe_chat(1); }, c::SubscribeChat{1}},
      {[](Client& x) { return x.unsubscribe_chat(1); }, c::UnsubscribeChat{1}},
      {[](Client& x) { return x.post_message(1, 5, "hi"); }, c::PostMessage{1, 5, "hi"}},
      {[](Client& x) { return x.fetch_history(1, std::nullopt, 50); },
       c::FetchHistory{1, std::nullopt, 50}},
      {[](Client& x) { return x.edit_message(7, "new"); }, c::EditMessage{7, "new"}},
      {[](Client& x) { return x.delete_message(7); }, c::DeleteMessage{7}},
      {[](Client& x) { return x.create_channel("Chat", proto::ChannelKind::Threaded); },
       c::CreateChannel{"Chat", proto::ChannelKind::Threaded}},
      {[](Client& x) { return x.edit_channel(3, "Talk", proto::ChannelKind::Voice); },
       c::EditChannel{3, "Talk", proto::ChannelKind::Voice}},
      {[](Client& x) { return x.delete_channel(3); }, c::DeleteChannel{3}},
      {[](Client& x) {
         return x.reorder_channels({2, 0, 1});
       },
       c::ReorderChannels{{2, 0, 1}}},
      {[](Client& x) { return x.kick(300); }, c::Kick{300}},
      {[](Client& x) { return x.ban(301); }, c::Ban{301}},
  };
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options_for(server.address()));
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    // Each call is awaited before the next begins, so the frames reach the server in table order.
    for (const auto& [call, _] : ops) EXPECT_TRUE((co_await call(*client)).has_value());
    EXPECT_TRUE(co_await test::co_eventually(
        [&] { return server.observed().frames.size() == ops.size() + 1; }));
    const auto& frames = server.observed().frames;
    // Frame 0 is Hello, hence the shift by one. The second bound keeps the loop inside frames when
    // fewer arrived than expected.
    for (std::size_t i = 0; i < ops.size() && i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i + 1], ops[i].second) << proto::textual(frames[i + 1]);
    }
    co_await Client::close(std::move(*client));
  }));
}

// A tracked send tells where its frame ends in the control stream, Hello's 28 bytes counted
// first, and the server's acknowledgement comes up to the last one.
TEST_F(ClientTest, TrackedSendsTellWhereTheirFramesEnd) {
  test::UdpPeer voice(io_);
  test::ScriptedServer server(io_, test::welcome_script(voice.address().port()));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options_for(server.address()));
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    proto::ClientMessage post = proto::client::PostMessage{1, std::nullopt, "hi"};  // 4 + 6
    auto first = co_await client->send_tracked(std::move(post));
    proto::ClientMessage del = proto::client::DeleteMessage{7};  // 4 + 2
    auto second = co_await client->send_tracked(std::move(del));
    // Hello ends at 28; PostMessage adds a 4-byte length and 6 bytes of body, giving 38, and
    // DeleteMessage adds 4 + 2, giving 44. A failed send would show as 0.
    EXPECT_EQ(first.value_or(0), 38u);
    EXPECT_EQ(second.value_or(0), 44u);
    // Acknowledgements can come in later than the sends return, so the value is polled until it
    // reaches the end of the second frame.
    EXPECT_TRUE(co_await test::co_eventually([&] { return client->acknowledged() == 44; }));
    co_await Client::close(std::move(*client));
  }));
}

// Many large frames from concurrent senders, more than the transport takes unacknowledged,
// all arrive whole and decodable.
TEST_F(ClientTest, ConcurrentLargeSendsArriveWhole) {
  test::UdpPeer voice(io_);
  test::ScriptedServer server(io_, test::welcome_script(voice.address().port()));
  constexpr int kSenders = 48;  // ~2.9 MB: writers have to wait for acknowledgements
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, options_for(server.address()));
    EXPECT_TRUE(client.has_value());
    if (!client) co_return;
    int ok = 0;
    for (int i = 0; i < kSenders; ++i) {
      // One letter fills a whole body, 'a' for sender 0 and again for sender 26, so a piece of a
      // frame with another letter would show inside it.
      const std::string body(60000, static_cast<char>('a' + i % 26));
      // body is captured by value because the loop's copy is gone before the coroutine has
      // finished; client and ok are taken by reference and live on in the enclosing body.
      asio::co_spawn(
          io_,
          [&, body]() -> asio::awaitable<void> {
            if ((co_await client->post_message(1, std::nullopt, body)).has_value()) ++ok;
          },
          asio::detached);
    }
    // 48 posts and Hello make 49 frames. The 20 s allow for senders that have to wait for
    // acknowledgements.
    EXPECT_TRUE(co_await test::co_eventually(
        [&] { return server.observed().frames.size() == kSenders + 1; }, 20s));
    EXPECT_EQ(ok, kSenders);
    // Starts behind Hello. The senders run side by side, so the order of the posts is left open
    // and each body is checked on its own.
    for (std::size_t i = 1; i < server.observed().frames.size(); ++i) {
      const auto* post = std::get_if<proto::client::PostMessage>(&server.observed().frames[i]);
      EXPECT_NE(post, nullptr);
      if (!post) continue;
      EXPECT_EQ(post->body.size(), 60000u);
      EXPECT_EQ(post->body.find_first_not_of(post->body[0]), std::string::npos);
    }
    // An engaged read_end would mean the server's reader stopped, for instance on a frame it could
    // not decode.
    EXPECT_FALSE(server.observed().read_end.has_value()) << *server.observed().read_end;
    co_await Client::close(std::move(*client));
  }));
}

}  // namespace
}  // namespace vl::client_core
