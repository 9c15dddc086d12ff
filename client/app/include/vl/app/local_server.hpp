#pragma once
// Hosting the LAN server from the window: the record of the running server and the start and stop
// procedures, which run inside the frame update on the interface thread.
//
// The host and the server thread share only a ready channel (one report from the thread) and a
// one-shot stop signal that fires when it is sent and when its sender is dropped unsent, so a
// server whose attempt was given up stops by itself once it finishes starting.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "vl/runtime/channel.hpp"
#include "vl/runtime/oneshot.hpp"
#include "vl/server/server.hpp"

namespace vl::app {

struct ClientApp;

using server::EmbeddedReady;
using server::EmbeddedServerError;

// The server thread's body; the real one is `engine::embedded_server_thread_main`.
using ServerThreadBody = std::function<void(runtime::Sender<EmbeddedReady>,
                                            runtime::OneshotReceiver<std::monostate>,
                                            std::uint16_t control_port, std::uint16_t voice_port)>;

// How start attempts are made: the thread body and the wait for its one report.
struct HostingOptions {
  ServerThreadBody body;
  std::chrono::milliseconds wait{5000};
};
// The embedded server thread with the 5 s wait.
HostingOptions default_hosting();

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
// report; ends Running, or Stopped with `host_error` holding the last attempt's error.
void start_local_server(ClientApp& app, const HostingOptions& options);
void start_local_server(ClientApp& app);
// Fires the stop signal and waits for the server thread; `host_error` stays as it is.
void stop_local_server(ClientApp& app);

namespace lan {

inline constexpr std::string_view kStoppedHint =
    "Startet einen voice-lumna-Server auf diesem Rechner. Friends können sich mit deiner LAN-IP "
    "verbinden — kein eigener Server nötig.";
inline constexpr std::string_view kStartButton = "Server starten (LAN-Mode)";
inline constexpr std::string_view kRunningHint =
    "Friends connecten mit deiner LAN-IP + Port — z.B. 192.168.1.42:5050. Lokale IP findest du via "
    "`hostname -I` oder im OS-Netzwerkdialog.";
inline constexpr std::string_view kStopButton = "Stoppen";
inline constexpr std::string_view kConnectButton = "Mit lokalem Server verbinden";
inline constexpr float kHintSize = 11.5f;

// "Konnte nicht starten: {}" while stopped after a failure.
std::optional<std::string> error_line(const ClientApp& app);
// "● läuft auf {} (Voice {})" while running.
std::optional<std::string> running_line(const ClientApp& app);

// "Server starten (LAN-Mode)" was clicked.
inline void start_clicked(ClientApp& app) { start_local_server(app); }
// "Stoppen" was clicked.
inline void stop_clicked(ClientApp& app) { stop_local_server(app); }
// "Mit lokalem Server verbinden" was clicked with the control port copied before the buttons were
// drawn: the server field becomes 127.0.0.1 with that port, the settings are saved and Connect
// goes out with the trimmed name and never an administrator token.
void connect_own_clicked(ClientApp& app, std::uint16_t control_port);

}  // namespace lan

}  // namespace vl::app
