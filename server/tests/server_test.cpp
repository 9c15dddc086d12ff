// Server start-up, its failures, the ordered shutdown and the embedded LAN host.
#include "vl/server/server.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "support/messages.hpp"
#include "support/relay_support.hpp"
#include "support/storage_db.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/quic/tls.hpp"
#include "vl/runtime/log.hpp"
#include "vl/runtime/run.hpp"
#include "vl/server/control.hpp"
#include "vl/testing/loopback_quic.hpp"

namespace vl::server {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// Takes the wording from the platform, so the expected texts hold wherever the tests run.
std::string in_use_text() {
  return std::error_code(EADDRINUSE, std::system_category()).message();
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  // Port 0 lets the system choose. The socket closes on return, so nothing reserves the port:
  // another process could take it before the test binds it.
  asio::io_context io;
  udp::socket s(io, udp::endpoint(kLoopback, 0));
  return s.local_endpoint().port();
}

// True when a UDP socket can bind `at` now (the port was released).
bool can_bind(const udp::endpoint& at) {
  asio::io_context io;
  udp::socket s(io);
  std::error_code ec;
  s.open(at.protocol(), ec);
  // This overwrites the result of open(), but a failed open is not lost: binding a socket that is
  // not open fails too.
  s.bind(at, ec);
  return !ec;
}

// A configuration that touches neither the network outside nor the disk. Port 0 on both addresses
// lets servers start without clashing, so tests must ask the running server for the ports it got.
ServerConfig loopback_config() {
  ServerConfig c;
  c.control_addr = udp::endpoint(kLoopback, 0);
  c.voice_addr = udp::endpoint(kLoopback, 0);
  c.public_voice_port = 4000;
  c.default_channels = default_channel_seeds();
  c.db_path = ":memory:";
  return c;
}

// Runs the server, its clients and the test body on one loop in one thread. Nothing moves unless
// run(), start() or stop() is driving that loop, so the checks between those calls see a state
// that stands still.
class ServerLibTest : public ::testing::Test {
 protected:
  void SetUp() override { install_server_crypto_provider(); }

  // Runs `body` to completion on the test thread's loop.
  template <class F>
  void run(F body) {
    // `body` is a parameter and outlives the call. That matters because a coroutine lambda keeps
    // its captures in the lambda object, not in its frame. A failing ASSERT here leaves only
    // run(), not the test that called it.
    ASSERT_TRUE(runtime::run_to_completion(io_, body()));
  }

  std::expected<RunningServer, ServerStartError> start(ServerConfig config) {
    // The result is produced inside the coroutine, and the optional gives it a place to go without
    // needing a default value.
    std::optional<std::expected<RunningServer, ServerStartError>> out;
    auto body = [&]() -> asio::awaitable<void> {
      out.emplace(co_await run_server(io_, std::move(config), telemetry_, false));
    };
    EXPECT_TRUE(runtime::run_to_completion(io_, body()));
    // Relies on the coroutine having finished, since only then is there a result in `out`.
    return std::move(*out);
  }

  void stop(RunningServer& server) {
    run([&]() -> asio::awaitable<void> { co_await server.shutdown(); });
  }

  // Keeps the order in which the sink recorded the events, which the shutdown test compares.
  std::vector<std::string> session_messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      if (e.kind == telemetry::EventKind::Session) out.push_back(e.message.value_or(""));
    }
    return out;
  }

  log::Capture capture_;
  asio::io_context io_;
  test::TempDir dir_;
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  // Must stay last: members are built in the order of declaration, and this one uses the loop, the
  // sink and the directory. It is also destroyed before them.
  telemetry::TelemetryClient telemetry_ = test::recording_client(io_.get_executor(), sink_, dir_);
};

TEST_F(ServerLibTest, StartsReportsBoundAddressesAndShutsDownInOrder) {
  auto server = start(loopback_config());
  ASSERT_TRUE(server) << server.error().message();
  // Read now, because the ports are tried again after the server has stopped.
  const udp::endpoint control = server->bound_control_addr();
  const udp::endpoint voice = server->bound_voice_addr();
  EXPECT_EQ(control.address(), kLoopback);
  // The configuration asked for port 0, so any other number shows that the address comes from the
  // bound socket.
  EXPECT_NE(control.port(), 0);
  EXPECT_EQ(voice.address(), kLoopback);
  EXPECT_NE(voice.port(), 0);
  ASSERT_NE(server->state()->storage(), nullptr);
  ASSERT_EQ(server->tasks().size(), 3u);

  auto records = capture_.records();
  // Finds the first record with this text from the server's own log target. "<absent>" tells a
  // missing record from one whose field is empty.
  auto field_of = [&](std::string_view message, std::string_view key) {
    for (const auto& r : records) {
      if (r.message == message && r.target == "voice_lumna_server") return r.field(key);
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(field_of("QUIC control listening", "addr"), format_peer(control));
  EXPECT_EQ(field_of("UDP voice listening", "addr"), format_peer(voice));
  EXPECT_EQ(field_of("chat storage open", "path"), ":memory:");

  // Let the tasks start, then stop everything.
  run([&]() -> asio::awaitable<void> {
    // The tasks share this thread, so they get to run only while the test waits on the loop.
    asio::steady_timer t(io_, 20ms);
    co_await t.async_wait(asio::use_awaitable);
  });
  stop(*server);
  EXPECT_TRUE(server->tasks().empty());
  // The first text shows port 0 because it reports the configured addresses, not the bound ones.
  // Comparing the whole list also rules out further session events.
  EXPECT_EQ(
      session_messages(),
      (std::vector<std::string>{"starting voice-lumna server on 127.0.0.1:0 (voice: 127.0.0.1:0)",
                                "voice-lumna server shutting down"}));
  bool health_ok = false;
  for (const auto& e : sink_->events()) {
    if (e.kind == telemetry::EventKind::Health && e.message == "accepting connections")
      health_ok = true;
  }
  EXPECT_TRUE(health_ok);
  EXPECT_TRUE(capture_.contains(log::Level::Debug, kVoiceTarget, "voice: shutdown received"));
  // Every port is released once the handles are gone.
  EXPECT_TRUE(can_bind(control));
  EXPECT_TRUE(can_bind(voice));
}

// Each task really ends (rather than being left behind by the deadline): the relay reports
// its stop, the metrics task sends its final report before telemetry winds down, and once
// the task frames are gone nothing holds the state or the counters any more.
TEST_F(ServerLibTest, TasksEndOnShutdownWithinTheDeadline) {
  auto server = start(loopback_config());
  ASSERT_TRUE(server);
  // Weak pointers watch the state and the counters without keeping them alive; a shared pointer
  // held here would make the checks below fail.
  std::weak_ptr<ServerState> state = server->state();
  std::weak_ptr<VoiceStats> stats = server->stats();
  // No voice is sent in this test, so a 7 in the telemetry can only be this one.
  server->stats()->packets_forwarded += 7;
  // A long deadline, so that tasks which end by themselves have ample time to do so.
  run([&]() -> asio::awaitable<void> { co_await server->shutdown(std::chrono::seconds(20)); });
  // The RunningServer object still exists, so this shows that it gave up its own reference as well
  // as the tasks.
  EXPECT_TRUE(state.expired());
  EXPECT_TRUE(stats.expired());
  EXPECT_TRUE(capture_.contains(log::Level::Debug, kVoiceTarget, "voice: shutdown received"));
  bool final_report = false;
  for (const auto& e : sink_->events()) {
    // The key is looked up before at() reads it, so a metric without a value is passed over.
    if (e.kind == telemetry::EventKind::Metric && e.message == "voice.packets_forwarded" &&
        e.data.find("value") != e.data.end() && e.data.at("value") == 7.0) {
      final_report = true;
    }
  }
  EXPECT_TRUE(final_report);
}

TEST_F(ServerLibTest, ShutdownClosesLiveConnectionsWithServerShutdown) {
  auto server = start(loopback_config());
  ASSERT_TRUE(server);
  auto client_ep = quic::Endpoint::client(io_, udp::endpoint(kLoopback, 0));
  ASSERT_TRUE(client_ep);
  const quic::ClientConfig config = vl::test::client_config();
  // Filled at the end of the coroutine, so it stays empty if any step before that gave up.
  std::optional<quic::Error> seen;
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await client_ep->connect(server->bound_control_addr(), "localhost", config);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    // Inside a coroutine the checks use EXPECT with co_return, because ASSERT contains a plain
    // return, which a coroutine may not have.
    if (!conn) co_return;
    auto stream = conn->open_bi();
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    const protocol::ClientMessage h = test::hello("Ann");
    EXPECT_TRUE(co_await protocol::write_frame(*stream, h));
    // Waiting for the Welcome makes sure the session is established; shutting down earlier would
    // test a connection still being set up.
    auto welcome = co_await protocol::read_frame<protocol::ServerMessage>(*stream);
    EXPECT_TRUE(welcome && std::holds_alternative<protocol::server::Welcome>(*welcome));
    co_await server->shutdown();
    // The close has to arrive over the network first; only after that does error() hold the
    // reason.
    co_await conn->closed();
    seen = conn->error();
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, quic::ErrorKind::peer_closed) << seen->message();
  // The close must be the deliberate one with code 0 and its text, as opposed to a timeout or a
  // transport error.
  EXPECT_TRUE(seen->application);
  EXPECT_EQ(seen->code, 0u);
  EXPECT_EQ(seen->detail, "server shutdown");
}

// The sessions spend the chat budget the configuration gives.
TEST_F(ServerLibTest, ChatBudgetComesFromTheConfig) {
  struct Case {
    const char* name;
    std::uint32_t rate, burst;
    int posted;  // of five largest posts at once
  };
  // Each post has a body of 4096 bytes. Two take 8192 of the burst of 9216 and leave at most 1024,
  // too little for a third, and a rate of 1 adds next to nothing meanwhile. With rate 0 the same
  // burst limits nothing and all five pass.
  const std::vector<Case> cases = {{"two posts saved up", 1, 9216, 2}, {"budget off", 0, 9216, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = loopback_config();
    config.chat_budget = c.rate;
    config.chat_burst = c.burst;
    auto server = start(std::move(config));
    ASSERT_TRUE(server);
    auto client_ep = quic::Endpoint::client(io_, udp::endpoint(kLoopback, 0));
    ASSERT_TRUE(client_ep);
    const quic::ClientConfig quic_config = vl::test::client_config();
    int posted = 0, refused = 0;
    run([&]() -> asio::awaitable<void> {
      auto conn =
          co_await client_ep->connect(server->bound_control_addr(), "localhost", quic_config);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
      if (!conn) co_return;
      auto stream = *conn->open_bi();
      // The subscription goes before the posts, so the client is told about its own messages and
      // can count them.
      std::vector<protocol::ClientMessage> msgs = {test::hello("Ann"),
                                                   protocol::client::SubscribeChat{1}};
      msgs.insert(msgs.end(), 5,
                  protocol::client::PostMessage{1, std::nullopt, std::string(4096, 'x')});
      // Sent last, so its Pong marks the end: by then the answers to the posts have been read.
      msgs.push_back(protocol::client::Ping{5});
      for (const auto& m : msgs) EXPECT_TRUE(co_await protocol::write_frame(stream, m));
      for (;;) {
        auto m = co_await protocol::read_frame<protocol::ServerMessage>(stream);
        EXPECT_TRUE(m.has_value());
        // A failed read ends the loop as well; otherwise it would go on for ever on a closed
        // stream.
        if (!m || std::holds_alternative<protocol::server::Pong>(*m)) break;
        // The comparison adds 1 for true and 0 for false. Refusals are counted by their exact
        // text, so another error is in neither count.
        posted += std::holds_alternative<protocol::server::MessagePosted>(*m);
        if (const auto* e = std::get_if<protocol::server::Error>(&*m))
          refused += e->message == "too many requests";
      }
      conn->close(0, "bye");
    });
    EXPECT_EQ(posted, c.posted);
    // The two counts must add up to five, so a post that vanished without an answer fails here.
    EXPECT_EQ(refused, 5 - c.posted);
    // The cases share the fixture's loop, so each server is stopped before the next one starts.
    stop(*server);
  }
}

TEST_F(ServerLibTest, WithoutDbPathThereIsNoStorage) {
  auto config = loopback_config();
  config.db_path.reset();
  auto server = start(std::move(config));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->state()->storage(), nullptr);
  for (const auto& r : capture_.records()) EXPECT_NE(r.message, "chat storage open");
  // Without storage the channels still exist; they come from the default seeds in the
  // configuration.
  EXPECT_EQ(server->state()->channel_list().size(), 2u);
  stop(*server);
}

// The LAN host keeps its chat in memory, where nothing else bounds it.
TEST_F(ServerLibTest, InMemoryChatKeepsAtMost32MiBOfBodies) {
  auto server = start(loopback_config());
  ASSERT_TRUE(server) << server.error().message();
  Storage* storage = server->state()->storage();
  ASSERT_NE(storage, nullptr);
  const std::string body(4096, 'x');
  // The oldest message, whose id is kept to see whether it is the one removed.
  auto first = storage->post_message(1, std::nullopt, 1, "ann", body, 4096, 1);
  ASSERT_TRUE(first.has_value());
  // 32 MiB is 8192 such bodies: the one after them makes room by removing the first.
  for (std::uint64_t i = 1; i <= 8192; ++i) {
    ASSERT_TRUE(storage->post_message(1, std::nullopt, 1, "ann", body, 4096, 1 + i).has_value());
  }
  auto gone = storage->get_message(first->id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), StorageError::not_found(first->id));
  // The second message is still there, so exactly enough was removed to fit the last one and no
  // more.
  EXPECT_TRUE(storage->get_message(first->id + 1).has_value());
  stop(*server);
}

// Each case lets one step of the start fail, then checks the text and that both ports can be bound
// again. The voice port case matters most for the clean-up, since its failure has to give back
// what earlier steps took.
TEST_F(ServerLibTest, StartFailuresNameTheirStepAndReleaseWhatWasAcquired) {
  struct Case {
    const char* name;
    std::function<void(ServerConfig&, std::uint16_t control_port)> configure;
    // A function, because the control port is part of one message and is known only when the case
    // runs.
    std::function<std::string(std::uint16_t control_port)> want_prefix;
    bool hold_control, hold_voice;
  };
  // A database whose bans table is damaged behind a sound header.
  test::TempDir db_dir;
  const std::string damaged = db_dir.file("chat.db");
  // Opening creates a sound database. The result is a temporary and closes at the end of the
  // statement, so the file is no longer open when it is damaged.
  ASSERT_TRUE(Storage::open(damaged).has_value());
  test::damage_root_page(damaged, "bans");
  const Case cases[] = {
      {"storage damaged", [&](ServerConfig& c, std::uint16_t) { c.db_path = damaged; },
       [&](std::uint16_t) { return "storage: database is damaged: " + damaged; }, false, false},
      {"control port in use", [](ServerConfig&, std::uint16_t) {},
       [](std::uint16_t p) {
         return fmt::format("bind QUIC endpoint on 127.0.0.1:{}: {}", p, in_use_text());
       },
       true, false},
      {"voice port in use", [](ServerConfig&, std::uint16_t) {},
       [](std::uint16_t) { return "io: " + in_use_text(); }, false, true},
      {"storage cannot open",
       [](ServerConfig& c, std::uint16_t) { c.db_path = "/nonexistent/dir/x.db"; },
       [](std::uint16_t) { return std::string("storage: open /nonexistent/dir/x.db: "); }, false,
       false},
      {"certificate file missing",
       [](ServerConfig& c, std::uint16_t) {
         c.tls = TlsSettings{"/nonexistent/cert.pem", "/nonexistent/key.pem", false};
       },
       [](std::uint16_t) { return std::string("tls: read PEM file /nonexistent/cert.pem: "); },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New ports for each case, so a port left bound by one case cannot disturb the next.
    const std::uint16_t control_port = free_port();
    const std::uint16_t voice_port = free_port();
    const udp::endpoint control(kLoopback, control_port);
    const udp::endpoint voice(kLoopback, voice_port);
    // This loop is never run; binding the socket is enough to occupy the port.
    asio::io_context holder_io;
    udp::socket holder(holder_io);
    if (c.hold_control || c.hold_voice) {
      holder.open(udp::v4());
      holder.bind(c.hold_control ? control : voice);
    }
    auto config = loopback_config();
    config.control_addr = control;
    config.voice_addr = voice;
    // Applied after the common settings, so a case can override any of them.
    c.configure(config, control_port);
    auto server = start(std::move(config));
    ASSERT_FALSE(server);
    const std::string text = server.error().message();
    // Only the start of the text is compared, because the reason that follows comes from the
    // system or a library and may be worded differently.
    EXPECT_TRUE(text.starts_with(c.want_prefix(control_port))) << text;
    EXPECT_GT(text.size(), c.want_prefix(control_port).size() - 1);
    // The test's own socket has to go first, or it would itself block the check of the port. Where
    // nothing was held the socket was never opened, and closing it does nothing.
    holder.close();
    EXPECT_TRUE(can_bind(control));
    EXPECT_TRUE(can_bind(voice));
  }
}

// `kind` decides which of the other fields message() uses: `text` for Io, `addr` and `text` for
// EndpointBind, and the nested error for Storage and Tls.
TEST(ServerStartErrorText, EveryVariant) {
  ServerStartError io;
  io.kind = ServerStartError::Kind::Io;
  io.text = "Address already in use";
  EXPECT_EQ(io.message(), "io: Address already in use");
  ServerStartError bind;
  bind.kind = ServerStartError::Kind::EndpointBind;
  bind.addr = udp::endpoint(asio::ip::make_address_v4("0.0.0.0"), 5050);
  bind.text = "Address already in use";
  EXPECT_EQ(bind.message(), "bind QUIC endpoint on 0.0.0.0:5050: Address already in use");
  ServerStartError storage;
  storage.kind = ServerStartError::Kind::Storage;
  storage.storage = StorageError::channel_name_empty();
  EXPECT_EQ(storage.message(), "storage: channel name must not be empty");
  ServerStartError tls;
  tls.kind = ServerStartError::Kind::Tls;
  tls.tls = TlsError{TlsError::Kind::ParsePem, {}, "no certificates found"};
  EXPECT_EQ(tls.message(), "tls: parse PEM: no certificates found");
  EXPECT_EQ((EmbeddedServerError{EmbeddedServerError::Kind::Runtime, "x"}.message()),
            "embedded runtime: x");
  EXPECT_EQ((EmbeddedServerError{EmbeddedServerError::Kind::Server, "y"}.message()),
            "embedded server: y");
}

// ---- the embedded host

class EmbeddedServerTest : public ::testing::Test {
 protected:
  void SetUp() override { install_server_crypto_provider(); }

  // Runs the host on the test thread's loop; `after_report` sees the report and decides the stop.
  std::optional<EmbeddedReady> host(
      std::uint16_t control_port, std::uint16_t voice_port,
      std::function<void(runtime::OneshotSender<std::monostate>&)> stop_action) {
    auto [ready_tx, ready_rx] = runtime::make_channel<EmbeddedReady>();
    auto [stop_tx, stop_rx] = runtime::make_oneshot();
    std::optional<EmbeddedReady> report;
    std::size_t reports = 0;
    auto body = [&]() -> asio::awaitable<void> {
      bool host_done = false;
      // Starts the host beside this coroutine. The handler writes to a local variable here, so the
      // body must not return before the host is done.
      asio::co_spawn(
          io_, start_embedded_server(io_, ready_tx, std::move(stop_rx), control_port, voice_port),
          [&](std::exception_ptr) { host_done = true; });
      // The host has its own copy of the sender. With this one dropped, the channel closes when
      // the host ends without a report, and recv() returns nothing instead of waiting for ever.
      ready_tx = {};
      report = co_await ready_rx.recv();
      // Called only after the report, so the stop reaches a host that has already started or
      // already failed.
      stop_action(stop_tx);
      asio::steady_timer t(io_);
      // Polls the flag; each wait hands the thread to the loop, without which the host could not
      // finish.
      while (!host_done) {
        t.expires_after(2ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      while (ready_rx.try_recv()) ++reports;
    };
    EXPECT_TRUE(runtime::run_to_completion(io_, body()));
    // recv() took the first report, so whatever was still in the channel after the host ended is
    // one too many.
    EXPECT_EQ(reports, 0u) << "more than one report";
    return report;
  }

  asio::io_context io_;
};

TEST_F(EmbeddedServerTest, ReportsAllInterfaceAddressesThenStopsOnSignalOrDroppedSender) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    const std::uint16_t control_port = free_port();
    const std::uint16_t voice_port = free_port();
    auto report = host(control_port, voice_port, [drop](runtime::OneshotSender<std::monostate>& s) {
      if (drop) {
        // Assigning an empty sender destroys the real one without sending, which the host must
        // take as a stop too. If it did not, host() would never return.
        s = {};
      } else {
        (void)s.send();
      }
    });
    // Two levels: a report arrived, and it holds addresses rather than an error.
    ASSERT_TRUE(report && *report);
    const auto any = asio::ip::make_address_v4("0.0.0.0");
    EXPECT_EQ((*report)->first, udp::endpoint(any, control_port));
    EXPECT_EQ((*report)->second, udp::endpoint(any, voice_port));
    // The host has ended by now, so both ports must be free again on all interfaces.
    EXPECT_TRUE(can_bind(udp::endpoint(any, control_port)));
    EXPECT_TRUE(can_bind(udp::endpoint(any, voice_port)));
  }
}

TEST_F(EmbeddedServerTest, PortInUseIsReportedAsServerError) {
  const std::uint16_t voice_port = free_port();
  asio::io_context holder_io;
  // Occupies a port the system chose, on the same all-interfaces address the host will try to
  // bind.
  udp::socket holder(holder_io, udp::endpoint(asio::ip::make_address_v4("0.0.0.0"), 0));
  const std::uint16_t control_port = holder.local_endpoint().port();
  // The stop action does nothing, and the sender stays alive inside host() until the end. The host
  // must therefore finish by itself after the failed start.
  auto report = host(control_port, voice_port, [](auto&) {});
  ASSERT_TRUE(report);
  ASSERT_FALSE(*report);
  EXPECT_EQ(report->error().kind, EmbeddedServerError::Kind::Server);
  // The text is the start error's own message, taken over whole; message() then puts "embedded
  // server: " in front of it.
  EXPECT_EQ(report->error().text,
            fmt::format("bind QUIC endpoint on 0.0.0.0:{}: {}", control_port, in_use_text()));
  EXPECT_EQ(report->error().message(), "embedded server: " + report->error().text);
}

}  // namespace
}  // namespace vl::server
