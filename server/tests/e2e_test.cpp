// Two real clients against a real server: in this process, then through voice-lumna-test-server
// as a separate process. Voice goes through the relay, chat through the control connections.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>

#include "support/relay_support.hpp"
#include "support/storage_db.hpp"
#include "vl/client_core/client.hpp"
#include "vl/runtime/deadline.hpp"
#include "vl/runtime/run.hpp"
#include "vl/server/server.hpp"
#include "vl/testing/temp_dir.hpp"

extern char** environ;

namespace vl::server {
namespace {

using asio::ip::udp;
using client_core::Client;
using namespace std::chrono_literals;
namespace sm = protocol::server;
namespace cm = protocol::client;
using Bytes = std::vector<std::uint8_t>;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");
constexpr auto kWait = std::chrono::seconds(10);

// A connected client and the server messages it has received but no check has taken yet.
struct Peer {
  Client client;
  std::deque<protocol::ServerMessage> backlog;

  // The first message of type T (matching `pred`), waiting for it at most kWait.
  template <class T>
  asio::awaitable<std::optional<T>> next(std::function<bool(const T&)> pred = [](const T&) {
    return true;
  }) {
    for (auto it = backlog.begin(); it != backlog.end(); ++it) {
      if (auto* m = std::get_if<T>(&*it); m && pred(*m)) {
        T out = std::move(*m);
        backlog.erase(it);
        co_return out;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) co_return std::nullopt;
      auto got = co_await runtime::with_timeout(left, client.server_rx.recv());
      if (!got || !*got) co_return std::nullopt;
      if (auto* m = std::get_if<T>(&**got); m && pred(*m)) co_return std::move(*m);
      backlog.push_back(std::move(**got));
    }
  }

  asio::awaitable<std::optional<protocol::VoicePacket>> voice(
      std::chrono::milliseconds limit = kWait) {
    auto got = co_await runtime::with_timeout(limit, client.voice_rx.recv());
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
  }

  // Every message sent before this one has been handled by the server.
  asio::awaitable<bool> sync(std::uint64_t nonce) {
    if (!co_await client.send(cm::Ping{nonce})) co_return false;
    co_return (co_await next<sm::Pong>([nonce](const sm::Pong& p) {
      return p.nonce == nonce;
    })).has_value();
  }
};

asio::awaitable<std::optional<Peer>> connect(asio::io_context& io, udp::endpoint control,
                                             std::string name, std::uint8_t token_byte) {
  client_core::ConnectOptions options;
  options.server_addr = control;
  options.server_name = "localhost";
  options.name = std::move(name);
  options.client_token.fill(token_byte);
  auto c = co_await Client::connect(io, options);
  EXPECT_TRUE(c) << c.error().message();
  if (!c) co_return std::nullopt;
  co_return Peer{std::move(*c), {}};
}

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The whole conversation; every failed check is recorded by gtest, the first fatal one ends it.
asio::awaitable<void> conversation(asio::io_context& io, udp::endpoint control) {
  auto alice_c = co_await connect(io, control, "alice", 1);
  auto bob_c = co_await connect(io, control, "bob", 2);
  if (!alice_c || !bob_c) co_return;
  Peer& alice = *alice_c;
  Peer& bob = *bob_c;
  EXPECT_NE(alice.client.user_id, bob.client.user_id);
  EXPECT_EQ(alice.client.identity.name, "alice");
  EXPECT_EQ(alice.client.channels.size(), 2u);

  // Both join the voice channel; bob's join is seen by alice.
  EXPECT_TRUE(co_await alice.client.join_channel(0));
  EXPECT_TRUE(co_await alice.next<sm::ChannelState>());
  EXPECT_TRUE(co_await bob.client.join_channel(0));
  auto state = co_await bob.next<sm::ChannelState>();
  EXPECT_TRUE(state && state->users.size() == 2u);
  const std::uint32_t bob_id = bob.client.user_id;
  EXPECT_TRUE(co_await alice.next<sm::UserJoined>(
      [&](const sm::UserJoined& j) { return j.user.id == bob_id; }));

  // Voice: bob hears alice with her user id and her sequence numbers; alice hears nothing of
  // her own while her echo is off.
  const std::uint32_t first_seq = alice.client.voice_seq->load();
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(alice.client.send_voice(bytes("frame" + std::to_string(i))));
    auto heard = co_await bob.voice();
    EXPECT_TRUE(heard);
    if (!heard) co_return;
    EXPECT_EQ(heard->sender_id, alice.client.user_id);
    EXPECT_EQ(heard->seq, first_seq + i);
    EXPECT_EQ(heard->payload, bytes("frame" + std::to_string(i)));
  }
  EXPECT_FALSE(co_await alice.voice(200ms));

  // Echo on: alice gets her own voice back as well.
  EXPECT_TRUE(co_await alice.client.set_echo(true));
  EXPECT_TRUE(co_await alice.sync(1));
  EXPECT_TRUE(alice.client.send_voice(bytes("mic test")));
  auto own = co_await alice.voice();
  EXPECT_TRUE(own && own->sender_id == alice.client.user_id && own->payload == bytes("mic test"));
  EXPECT_TRUE(co_await bob.voice());
  // Bob's voice reaches alice with bob's id.
  EXPECT_TRUE(bob.client.send_voice(bytes("hi")));
  auto from_bob = co_await alice.voice();
  EXPECT_TRUE(from_bob && from_bob->sender_id == bob_id && from_bob->payload == bytes("hi"));
  EXPECT_FALSE(co_await bob.voice(200ms));

  // Chat in the threaded channel: post, a reply, an edit refused and one allowed, a delete.
  EXPECT_TRUE(co_await alice.client.subscribe_chat(1));
  EXPECT_TRUE(co_await alice.next<sm::MessageHistory>());
  EXPECT_TRUE(co_await bob.client.subscribe_chat(1));
  EXPECT_TRUE(co_await bob.next<sm::MessageHistory>());

  EXPECT_TRUE(co_await alice.client.post_message(1, std::nullopt, "hello bob"));
  auto posted = co_await bob.next<sm::MessagePosted>();
  EXPECT_TRUE(co_await alice.next<sm::MessagePosted>());
  if (!posted) co_return;
  EXPECT_EQ(posted->msg.body, "hello bob");
  EXPECT_EQ(posted->msg.user_id, alice.client.user_id);
  const std::uint64_t id = posted->msg.id;

  EXPECT_TRUE(co_await bob.client.post_message(1, id, "hi alice"));
  auto reply = co_await alice.next<sm::MessagePosted>();
  EXPECT_TRUE(reply && reply->msg.parent_id == id && reply->msg.user_id == bob_id);
  EXPECT_TRUE(co_await bob.next<sm::MessagePosted>());

  EXPECT_TRUE(co_await bob.client.edit_message(id, "bob was here"));
  auto refused = co_await bob.next<sm::Error>();
  EXPECT_TRUE(refused && refused->code == protocol::ErrorCode::NotAuthenticated);

  EXPECT_TRUE(co_await alice.client.edit_message(id, "hello again"));
  for (Peer* p : {&alice, &bob}) {
    auto edited = co_await p->next<sm::MessageEdited>();
    EXPECT_TRUE(edited && edited->id == id && edited->body == "hello again" &&
                edited->channel_id == 1);
  }
  EXPECT_TRUE(co_await alice.client.delete_message(id));
  for (Peer* p : {&alice, &bob}) {
    auto deleted = co_await p->next<sm::MessageDeleted>();
    EXPECT_TRUE(deleted && deleted->id == id && deleted->channel_id == 1);
  }

  // Alice leaves; bob is told.
  const std::uint32_t alice_id = alice.client.user_id;
  auto closing = co_await Client::close(std::move(alice.client));
  EXPECT_TRUE(co_await bob.next<sm::UserLeft>(
      [&](const sm::UserLeft& l) { return l.user_id == alice_id; }));
  auto closing_bob = co_await Client::close(std::move(bob.client));
  co_await closing.join();
  co_await closing_bob.join();
}

TEST(EndToEnd, TwoClientsTalkAndChatThroughOneServer) {
  install_server_crypto_provider();
  asio::io_context io;
  ServerConfig config;
  config.control_addr = udp::endpoint(kLoopback, 0);
  config.voice_addr = udp::endpoint(kLoopback, 0);
  config.default_channels = default_channel_seeds();
  config.db_path = ":memory:";
  std::optional<RunningServer> server;
  auto body = [&]() -> asio::awaitable<void> {
    auto started =
        co_await run_server(io, std::move(config), telemetry::TelemetryClient::disabled(), false);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) co_return;
    server.emplace(std::move(*started));
    co_await conversation(io, server->bound_control_addr());
    co_await server->shutdown();
  };
  ASSERT_TRUE(runtime::run_to_completion(io, body()));
}

TEST(EndToEnd, EmbeddedHostMakesItsLoopbackClientAdmin) {
  install_server_crypto_provider();
  asio::io_context io;
  std::uint16_t ports[2];
  for (auto& p : ports) {
    udp::socket probe(io, udp::endpoint(kLoopback, 0));
    p = probe.local_endpoint().port();
  }
  auto [ready_tx, ready_rx] = runtime::make_channel<EmbeddedReady>();
  auto [stop_tx, stop_rx] = runtime::make_oneshot();
  auto body = [&]() -> asio::awaitable<void> {
    bool host_done = false;
    asio::co_spawn(io, start_embedded_server(io, ready_tx, std::move(stop_rx), ports[0], ports[1]),
                   [&](std::exception_ptr) { host_done = true; });
    ready_tx = {};
    auto report = co_await ready_rx.recv();
    EXPECT_TRUE(report && *report);
    if (report && *report) {
      auto peer = co_await connect(io, udp::endpoint(kLoopback, ports[0]), "host", 9);
      EXPECT_TRUE(peer);
      if (peer) {
        EXPECT_EQ(peer->client.role, protocol::Role::Admin);
        EXPECT_EQ(peer->client.voice_addr.port(), ports[1]);
        auto closing = co_await Client::close(std::move(peer->client));
        co_await closing.join();
      }
    }
    stop_tx = {};  // a dropped sender stops the host like a sent value
    asio::steady_timer t(io);
    while (!host_done) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  ASSERT_TRUE(runtime::run_to_completion(io, body()));
}

// ---- the same through the separate process

std::string server_binary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "voice-lumna-test-server")
      .string();
}

// A child process with its standard output and error on pipes; with `as_user`, the child runs
// `binary` under that user and group id.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args, std::string binary = server_binary(),
                         std::optional<uid_t> as_user = std::nullopt) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_s = {std::move(binary)};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"VOICE_LUMNA_LOG=warn", "NO_COLOR=1"};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (as_user) {
      pid_ = ::fork();
      if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0) {
          ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
    } else {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&actions);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ServerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  bool started() const { return pid_ > 0; }
  // The next line of standard output within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string l = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string all_stderr() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when the process did not exit normally.
  int wait() {
    if (!status_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_;
  std::optional<int> status_;
};

// "ready control=ADDR voice=ADDR": the two addresses.
std::optional<std::pair<udp::endpoint, udp::endpoint>> parse_ready(const std::string& line) {
  auto field = [&](std::string_view key) -> std::optional<udp::endpoint> {
    const auto at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    const std::string addr = line.substr(start, line.find(' ', start) - start);
    const auto colon = addr.rfind(':');
    std::error_code ec;
    auto ip = asio::ip::make_address(addr.substr(0, colon), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(ip, static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  };
  if (!line.starts_with("ready ")) return std::nullopt;
  auto c = field("control=");
  auto v = field("voice=");
  if (!c || !v) return std::nullopt;
  return std::pair(*c, *v);
}

std::optional<std::pair<udp::endpoint, udp::endpoint>> wait_ready(ServerProcess& p) {
  for (int i = 0; i < 100; ++i) {
    auto l = p.line();
    if (!l) return std::nullopt;
    if (auto r = parse_ready(*l)) return r;
  }
  return std::nullopt;
}

TEST(TestServerProcess, ServesTwoClientsAndStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ServerProcess p({"--channel", "general:voice:0", "--channel", "chat:threaded:1"});
    ASSERT_TRUE(p.started());
    auto ready = wait_ready(p);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->first.address(), kLoopback);
    EXPECT_NE(ready->first.port(), 0);
    EXPECT_NE(ready->second.port(), 0);
    if (sig == SIGTERM) {
      asio::io_context io;
      ASSERT_TRUE(runtime::run_to_completion(io, conversation(io, ready->first)));
    }
    p.signal(sig);
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST(TestServerProcess, StartFailureAndBadFlagsExitNonZero) {
  asio::io_context io;
  udp::socket holder(io, udp::endpoint(kLoopback, 0));
  const std::string taken = fmt::format("127.0.0.1:{}", holder.local_endpoint().port());
  {
    ServerProcess p({"--control", taken});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(), 1);
    const std::string err = p.all_stderr();
    EXPECT_NE(err.find(fmt::format("bind QUIC endpoint on {}: {}", taken,
                                   std::error_code(EADDRINUSE, std::system_category()).message())),
              std::string::npos)
        << err;
  }
  {
    // A directory opens but fails at its first read.
    const std::string dir = std::filesystem::temp_directory_path().string();
    ServerProcess p({"--cert", dir, "--key", dir});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(), 1);
    const std::string err = p.all_stderr();
    EXPECT_NE(err.find(fmt::format("tls: read PEM file {}: Is a directory", dir)),
              std::string::npos)
        << err;
  }
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--control"},
                                        {"--channel", "x:audio:1"},
                                        {"--cert", "c.pem"},
                                        {"--public-voice-port", "70000"}}) {
    SCOPED_TRACE(args[0]);
    ServerProcess p(args);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(), 2);
    EXPECT_TRUE(p.all_stderr().starts_with("usage: voice-lumna-test-server"));
  }
}

// The server binary and the user to run it as, for a test of file rights. Root may write any
// file, so as root the server runs as nobody, from a copy of its binary in `dir` nobody can reach.
std::pair<std::string, std::optional<uid_t>> server_bound_by_file_rights(
    const vl::test::TempDir& dir) {
  if (::geteuid() != 0) return {server_binary(), std::nullopt};
  const std::string copy = dir.file("voice-lumna-test-server");
  std::filesystem::copy_file(server_binary(), copy);
  EXPECT_EQ(::chmod(copy.c_str(), 0755), 0);
  return {copy, uid_t{65534}};
}

// SQLite opens a database file it may not write for reading only; such a server must not come
// up. Root may write any file, so as root the server runs as an unprivileged user, from a copy
// of its binary that user can reach.
TEST(TestServerProcess, ReadOnlyDatabaseEndsTheStart) {
  vl::test::TempDir dir;
  const std::string db = dir.file("chat.db");
  ASSERT_TRUE(Storage::open(db).has_value());
  ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // only the file is not writable
  const auto [binary, as_user] = server_bound_by_file_rights(dir);
  ServerProcess p({"--db", db}, binary, as_user);
  ASSERT_TRUE(p.started());
  // Nothing on standard output before the exit; a server that came up says "ready".
  const auto line = p.line();
  EXPECT_FALSE(line.has_value()) << *line;
  if (line) p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_stderr(), "storage: database is read-only: " + db + "\n");
}

// A server that cannot rely on its database prints nothing on standard output (no "ready"),
// one line on standard error and exits with 1.
void expect_refused_start(ServerProcess& p, const std::string& want_stderr) {
  ASSERT_TRUE(p.started());
  const auto line = p.line();
  EXPECT_FALSE(line.has_value()) << *line;
  if (line) p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_stderr(), want_stderr);
}

TEST(TestServerProcess, DamagedOrForeignDatabaseEndsTheStart) {
  struct Case {
    const char* label;
    void (*arrange)(const std::string& db);
    const char* want;  // standard error, {} for the path
  };
  const std::vector<Case> cases = {
      {"messages damaged",
       [](const std::string& db) {
         auto storage = *Storage::open(db);
         ASSERT_TRUE(storage->post_message(1, std::nullopt, 4, "ann", "hi", 4096, 1).has_value());
         storage.reset();
         test::damage_root_page(db, "messages");
       },
       "storage: database is damaged: {}\n"},
      {"channels damaged",
       [](const std::string& db) {
         ASSERT_TRUE(Storage::open(db).has_value());
         test::damage_root_page(db, "channels");
       },
       "storage: database is damaged: {}\n"},
      {"an index of the identities damaged",
       [](const std::string& db) {
         auto storage = *Storage::open(db);
         const std::array<std::uint8_t, 16> token{7};
         ASSERT_EQ(storage->discriminator_for(token, "ann"), 1);
         storage.reset();
         test::damage_root_page(db, "idx_users_name_disc");
       },
       "storage: database is damaged: {}\n"},
      {"not a database",
       [](const std::string& db) {
         std::ofstream(db) << "this is no database, just some text that is long enough\n";
         ASSERT_EQ(::chmod(db.c_str(), 0600), 0);  // no WARN line about its mode
       },
       "storage: sqlite: file is not a database\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    vl::test::TempDir dir;
    const std::string db = dir.file("chat.db");
    c.arrange(db);
    ServerProcess p({"--db", db});
    expect_refused_start(p, fmt::format(fmt::runtime(c.want), db));
  }
}

// In a folder the server may not write, SQLite opens an existing database but cannot make its
// -wal and -shm files beside it; a new database cannot be made at all. Root may write anywhere,
// so as root the server runs as an unprivileged user that owns the database.
TEST(TestServerProcess, AFolderWithoutWriteAccessEndsTheStart) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing database" : "new database");
    vl::test::TempDir dir;
    const std::string db = dir.file("chat.db");
    const auto [binary, as_user] = server_bound_by_file_rights(dir);
    if (existing) {
      ASSERT_TRUE(Storage::open(db).has_value());
      if (as_user) {
        ASSERT_EQ(::chown(db.c_str(), *as_user, *as_user), 0);
      }
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    ServerProcess p({"--db", db}, binary, as_user);
    expect_refused_start(p, existing ? "storage: database is read-only: " + db + "\n"
                                     : "storage: open " + db + ": unable to open database file\n");
  }
}

}  // namespace
}  // namespace vl::server
