// voice-lumna-stress: a hostile client for the voice server. Each mode runs one attack for a
// bounded time while an honest client connects once a second, then prints what it measured.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vl/protocol/records.hpp"
#include "vl/quic/config.hpp"
#include "vl/quic/endpoint.hpp"

namespace vl::stress {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

struct Options {
  std::string mode;
  std::chrono::milliseconds duration{0};  // 0: the mode's default
  std::uint32_t rate = 0;                 // 0: the mode's default
  std::uint32_t count = 0;                // clients or connections; 0: the mode's default
  std::uint32_t sources = 0;              // attacking source addresses; 0: the mode's default
  std::uint32_t first_source = 2;         // attackers use 127.0.0.<first_source> and up
  bool follow_retry = false;
  bool honest = true;                    // the once-a-second honest client
  std::string server_bin;                // empty: the test server beside this program
  std::vector<std::string> server_args;  // after "--"
  std::optional<udp::endpoint> connect;  // an already running server instead of a child
  std::optional<pid_t> server_pid;       // its pid, for the memory figure
  std::string server_log;                // where the child's output goes; empty: discarded
  std::chrono::milliseconds stop_bound{5000};
};

// The i-th attacking source address: 127.0.0.<first> and up (carrying into the next octets).
asio::ip::address_v4 source_ip(const Options& o, std::uint32_t i);

// What a run prints: "name: text" lines, and key=value pairs for the closing summary line.
class Report {
 public:
  void line(const std::string& name, const std::string& text);
  void value(const std::string& key, const std::string& v);
  void value(const std::string& key, double v);
  void print_summary(const std::string& mode) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> values_;
};

// The server under attack.
struct Target {
  udp::endpoint control;
  std::string server_name = "localhost";
};

// Runs `op` on `io` (run by another thread) and waits for its result.
template <class T>
T on_io(asio::io_context& io, asio::awaitable<T> op) {
  return asio::co_spawn(io, std::move(op), asio::use_future).get();
}

// An io_context run by a thread of its own; stopped and joined on destruction.
struct LoopThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  LoopThread() = default;
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() {
    io.stop();
    thread.join();
  }
};

// What an attack is given. The attack runs on the calling thread and puts its QUIC work on
// `io`, which another thread runs; objects it parks in `keep` live until the server has been
// stopped, so the server is stopped with the attackers still connected.
struct AttackContext {
  const Options& options;
  Target target;
  asio::io_context& io;
  Report& report;
  // Called once when the attack proper begins (after its set-up): the honest client starts.
  std::function<void()> started;
  std::chrono::milliseconds duration;
  std::mutex keep_mutex;
  std::vector<std::shared_ptr<void>> keep;
  void park(std::shared_ptr<void> p) {
    std::lock_guard lock(keep_mutex);
    keep.push_back(std::move(p));
  }
};

// ---- clients of our own (peer.cpp) ----

// The QUIC settings every attacking connection uses: any certificate, our ALPN, the given
// keep-alive (0: none) and idle timeout.
quic::ClientConfig client_config(std::chrono::milliseconds keep_alive,
                                 std::chrono::milliseconds idle_timeout);

// A blocking UDP socket bound to ip:0 for voice datagrams; closed on destruction.
class VoiceSocket {
 public:
  static std::expected<VoiceSocket, std::string> bind(const asio::ip::address_v4& ip);
  VoiceSocket(VoiceSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), local_(o.local_) {}
  VoiceSocket& operator=(VoiceSocket&&) = delete;
  ~VoiceSocket();
  int fd() const { return fd_; }
  udp::endpoint local() const { return local_; }
  // Sends one client datagram [token][seq][payload]; false when the kernel refused it.
  bool send(const udp::endpoint& to, std::uint64_t token, std::uint32_t seq,
            std::span<const std::uint8_t> payload) const;
  // Waits at most `wait` for one datagram; its bytes, or nullopt.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait) const;

 private:
  VoiceSocket(int fd, udp::endpoint local) : fd_(fd), local_(local) {}
  int fd_ = -1;
  udp::endpoint local_;
};

// One member session, from one source address: QUIC endpoint, its connection and stream, the
// Welcome, and a voice socket on the same address. Lives on the attack loop.
struct Peer {
  quic::Endpoint endpoint;
  quic::Connection connection;
  quic::Stream stream;
  protocol::server::Welcome welcome;
  VoiceSocket voice;
  udp::endpoint voice_to;  // the server's voice port
  std::uint32_t seq = 0;

  std::uint8_t first_channel(protocol::ChannelKind kind) const;
  // Voice of our own: [token][seq][payload] to the server.
  bool send_voice(std::span<const std::uint8_t> payload) {
    return voice.send(voice_to, welcome.voice_token, seq++, payload);
  }
};

// Connects from `source`, sends Hello and reads Welcome (within `bound`). Fails with a text.
asio::awaitable<std::expected<std::shared_ptr<Peer>, std::string>> connect_peer(
    asio::io_context& io, Target target, asio::ip::address_v4 source, std::string name,
    std::chrono::milliseconds bound);

// Writes one message frame on the peer's stream; false when the stream failed.
asio::awaitable<bool> send_message(std::shared_ptr<Peer> peer, protocol::ClientMessage msg);

// What a reading peer saw on its control stream.
struct ReadCounts {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> posted{0};  // MessagePosted
  std::atomic<std::uint64_t> errors{0};  // Error
  std::atomic<bool> ended{false};
};

// Reads and counts frames until the stream fails.
asio::awaitable<void> drain(std::shared_ptr<Peer> peer, std::shared_ptr<ReadCounts> counts);

// Connects `n` peers, the i-th from source_ip(first + i), all within `bound`. Fails with the
// first failure's text.
std::expected<std::vector<std::shared_ptr<Peer>>, std::string> connect_peers(
    AttackContext& ctx, std::uint32_t first, std::uint32_t n, const std::string& name);

// ---- the honest client (probe.cpp) ----

struct ProbeResult {
  std::vector<double> ok_ms;  // connect-to-Welcome of each successful attempt
  std::vector<std::string> failures;
};

// Connects from 127.0.0.1 once a second on its own thread and loop, from start() for the
// given time; join() waits for the last attempt.
class Prober {
 public:
  Prober(Target target, std::chrono::milliseconds duration);
  ~Prober();
  void start();
  ProbeResult join();
  struct State;

 private:
  std::unique_ptr<State> s_;
};

// ---- the server child (child.cpp) ----

struct StopResult {
  bool exited = false;  // ended within the bound
  int status = -1;      // exit code when it exited normally, else -1
  int signal = 0;       // the signal that ended it, if one did
  double ms = 0;        // SIGTERM to exit
};

// The test server as a child process that dies with this program (PR_SET_PDEATHSIG).
class ServerChild {
 public:
  static std::expected<std::unique_ptr<ServerChild>, std::string> start(
      const std::string& bin, const std::vector<std::string>& args, const std::string& log_path);
  ~ServerChild();
  pid_t pid() const { return pid_; }
  const udp::endpoint& control() const { return control_; }
  StopResult stop(std::chrono::milliseconds bound);

 private:
  ServerChild() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  udp::endpoint control_;
  struct Drain;
  std::unique_ptr<Drain> drain_;
};

// VmHWM and VmRSS of a process in KiB, from /proc/PID/status.
struct Memory {
  std::uint64_t peak_kb = 0;
  std::uint64_t rss_kb = 0;
};
std::optional<Memory> read_memory(pid_t pid);

// "ip:port" or "[v6]:port" with a port other than 0; nothing for any other text.
std::optional<udp::endpoint> parse_endpoint(std::string_view text);

// ---- the attacks ----

void run_handshake_flood(AttackContext& ctx);  // flood.cpp
void run_idle(AttackContext& ctx);             // flood.cpp
void run_voice_flood(AttackContext& ctx);      // members.cpp
void run_ping_no_read(AttackContext& ctx);     // members.cpp
void run_hijack(AttackContext& ctx);           // members.cpp
void run_slow_chat(AttackContext& ctx);        // members.cpp
void run_chat_burst(AttackContext& ctx);       // chat_burst.cpp

// Small helpers.
std::string ms_text(double ms);
double ms_since(Clock::time_point t0);
double median(std::vector<double> v);
void sleep_until(Clock::time_point t);

}  // namespace vl::stress
