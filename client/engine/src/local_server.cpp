/*
 * Starts a server body on a thread of its own and waits for it to report its two endpoints, moving
 * on to the next attempt's ports when that fails. A success becomes a RunningLocalServer, which
 * owns the stop signal and the thread; stopping sends the signal first and then joins.
 */
#include "vl/engine/local_server.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vl::engine {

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

RunningLocalServer::RunningLocalServer(runtime::OneshotSender<std::monostate> stop,
                                       asio::ip::udp::endpoint control,
                                       asio::ip::udp::endpoint voice, std::thread t)
    : stop_signal(std::move(stop)),
      control_addr(control),
      voice_addr(voice),
      thread(std::move(t)) {}

// The server held so far is stopped and joined first, because overwriting a joinable std::thread
// would end the process. The assignment can therefore block until that server's body returns.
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
    // A moved-from optional still holds a thread object, only no longer a joinable one, and
    // joining that would throw.
    if (thread->joinable()) thread->join();
    thread.reset();
  }
}

std::expected<RunningLocalServer, EmbeddedServerError> start_local_server(
    const HostingOptions& options) {
  static_assert(kStartAttempts > 0);
  std::optional<EmbeddedServerError> last;
  for (int i = 0; i < kStartAttempts; ++i) {
    auto [stop_tx, stop_rx] = runtime::make_oneshot();
    auto [ready_tx, ready_rx] = runtime::make_channel<EmbeddedReady>();
    std::thread thread;
    try {
      thread = std::thread(options.body, std::move(ready_tx), std::move(stop_rx),
                           control_port_of(i), voice_port_of(i));
    } catch (const std::system_error& e) {
      last = runtime_error(e.code().message());
      continue;
    }
    // Two layers: the outer result fails when no report came in time or the sender was dropped,
    // the inner one when the body itself reported an error.
    auto report = ready_rx.recv_for(options.wait);
    if (report && *report) {
      return RunningLocalServer(std::move(stop_tx), (*report)->first, (*report)->second,
                                std::move(thread));
    }
    // The thread ends by itself or runs on detached; dropping the stop sender below stops a
    // server that finishes starting late.
    thread.detach();
    last = report ? (*report).error()
                  : runtime_error(
                        fmt::format("server bind timeout: {}", wait_error_text(report.error())));
  }
  // `last` is set here: at least one attempt ran, and each one that did not return stored its
  // error.
  return std::unexpected(std::move(*last));
}

}  // namespace vl::engine
