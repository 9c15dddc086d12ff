#include "vl/app/local_server.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "vl/app/client_app.hpp"
#include "vl/app/text.hpp"
#include "vl/client_core/client_error.hpp"
#include "vl/engine/embedded_server.hpp"

namespace vl::app {

namespace {

EmbeddedServerError runtime_error(std::string text) {
  return EmbeddedServerError{EmbeddedServerError::Kind::Runtime, std::move(text)};
}

// The wait's own words for the two ways no report comes.
std::string_view wait_error_text(runtime::RecvError error) {
  return error == runtime::RecvError::Timeout ? "timed out waiting on channel"
                                              : "channel is empty and sending half is closed";
}

}  // namespace

HostingOptions default_hosting() { return HostingOptions{.body = engine::embedded_server_thread_main}; }

RunningLocalServer::RunningLocalServer(runtime::OneshotSender<std::monostate> stop,
                                       asio::ip::udp::endpoint control,
                                       asio::ip::udp::endpoint voice, std::thread t)
    : stop_signal(std::move(stop)), control_addr(control), voice_addr(voice), thread(std::move(t)) {}

RunningLocalServer& RunningLocalServer::operator=(RunningLocalServer&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    stop_signal = std::move(other.stop_signal);
    control_addr = other.control_addr;
    voice_addr = other.voice_addr;
    thread = std::move(other.thread);
  }
  return *this;
}

void RunningLocalServer::stop_and_join() noexcept {
  if (stop_signal) {
    (void)stop_signal->send();
    stop_signal.reset();
  }
  if (thread) {
    if (thread->joinable()) thread->join();
    thread.reset();
  }
}

void start_local_server(ClientApp& app) { start_local_server(app, default_hosting()); }

void start_local_server(ClientApp& app, const HostingOptions& options) {
  app.host_error.reset();
  std::optional<EmbeddedServerError> last;
  for (int i = 0; i < kStartAttempts; ++i) {
    auto [stop_tx, stop_rx] = runtime::make_oneshot();
    auto [ready_tx, ready_rx] = runtime::make_channel<EmbeddedReady>();
    std::thread thread;
    try {
      thread = std::thread(options.body, std::move(ready_tx), std::move(stop_rx), control_port_of(i),
                           voice_port_of(i));
    } catch (const std::system_error& e) {
      last = runtime_error(e.code().message());
      continue;
    }
    auto report = ready_rx.recv_for(options.wait);
    if (report && *report) {
      app.local_server = LocalServer(RunningLocalServer(std::move(stop_tx), (*report)->first,
                                                        (*report)->second, std::move(thread)));
      return;
    }
    // The thread ends by itself or runs on detached; dropping the stop sender below stops a
    // server that finishes starting late.
    thread.detach();
    last = report ? (*report).error()
                  : runtime_error(fmt::format("server bind timeout: {}", wait_error_text(report.error())));
  }
  if (last) app.host_error = last->message();
}

void stop_local_server(ClientApp& app) {
  if (auto running = app.local_server.take()) running->stop_and_join();
}

namespace lan {

std::optional<std::string> error_line(const ClientApp& app) {
  if (app.local_server.running() || !app.host_error) return std::nullopt;
  return fmt::format("Konnte nicht starten: {}", *app.host_error);
}

std::optional<std::string> running_line(const ClientApp& app) {
  const auto* running = app.local_server.get();
  if (!running) return std::nullopt;
  return fmt::format("● läuft auf {} (Voice {})", client_core::format_addr(running->control_addr),
                     client_core::format_addr(running->voice_addr));
}

void connect_own_clicked(ClientApp& app, std::uint16_t control_port) {
  app.server = fmt::format("127.0.0.1:{}", control_port);
  save_settings(app);
  app.send(engine::cmd::Connect{.server = app.server,
                                .name = std::string(trim_unicode_ws(app.name)),
                                .admin_token = std::nullopt});
}

}  // namespace lan

}  // namespace vl::app
