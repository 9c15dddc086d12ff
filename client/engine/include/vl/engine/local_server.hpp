#pragma once
// Hosting the LAN server: the start attempts over the fixed port pairs, each on a server thread of
// its own, and the record of the server that runs.
//
// The host and the server thread share only a ready channel (one report from the thread) and a
// one-shot stop signal that fires when it is sent and when its sender is dropped unsent, so a
// server whose attempt was given up stops by itself once it finishes starting.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <thread>
#include <variant>

#include "vl/engine/embedded_server.hpp"
#include "vl/runtime/channel.hpp"
#include "vl/runtime/oneshot.hpp"

namespace vl::engine {

// The server thread's body; the real one is `embedded_server_thread_main`.
using ServerThreadBody =
    std::function<void(runtime::Sender<EmbeddedReady>, runtime::OneshotReceiver<std::monostate>,
                       std::uint16_t control_port, std::uint16_t voice_port)>;

// How start attempts are made: the thread body and the wait for its one report.
struct HostingOptions {
  ServerThreadBody body = embedded_server_thread_main;
  std::chrono::milliseconds wait{5000};
};

inline constexpr int kStartAttempts = 10;
inline constexpr std::uint16_t kFirstControlPort = 5050;
inline constexpr std::uint16_t control_port_of(int attempt) {
  return static_cast<std::uint16_t>(kFirstControlPort + 2 * attempt);
}
inline constexpr std::uint16_t voice_port_of(int attempt) {
  return static_cast<std::uint16_t>(kFirstControlPort + 1 + 2 * attempt);
}

// A server thread that reported its addresses. Destroying it fires the stop signal and waits for
// the thread; a failure of the thread is not reported.
struct RunningLocalServer {
  std::optional<runtime::OneshotSender<std::monostate>> stop_signal;
  asio::ip::udp::endpoint control_addr;
  asio::ip::udp::endpoint voice_addr;
  std::optional<std::thread> thread;

  RunningLocalServer(runtime::OneshotSender<std::monostate> stop, asio::ip::udp::endpoint control,
                     asio::ip::udp::endpoint voice, std::thread t);
  RunningLocalServer(RunningLocalServer&&) noexcept = default;
  RunningLocalServer& operator=(RunningLocalServer&& other) noexcept;
  ~RunningLocalServer() { stop_and_join(); }

  void stop_and_join() noexcept;
};

// `Stopped` (empty) or `Running`.
class LocalServer {
 public:
  LocalServer() = default;
  explicit LocalServer(RunningLocalServer running) : running_(std::move(running)) {}

  bool running() const { return running_.has_value(); }
  // Only while running.
  const RunningLocalServer* get() const { return running_ ? &*running_ : nullptr; }
  // Leaves `Stopped` behind.
  std::optional<RunningLocalServer> take() {
    auto out = std::move(running_);
    running_.reset();
    return out;
  }

 private:
  std::optional<RunningLocalServer> running_;
};

// Up to ten attempts on the port pairs 5050/5051, 5052/5053 … 5068/5069, each waiting for its
// report. Returns the first server that reports its addresses, or the last attempt's error.
std::expected<RunningLocalServer, EmbeddedServerError> start_local_server(
    const HostingOptions& options = {});

}  // namespace vl::engine
