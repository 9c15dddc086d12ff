#include "vl/engine/embedded_server.hpp"

#include <pthread.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vl/runtime/log.hpp"
#include "vl/runtime/run.hpp"
#include "vl/server/tls.hpp"

namespace vl::engine {

namespace {

constexpr std::string_view kTarget = "voice_lumna::embedded_server";

void name_this_thread(std::string_view name) {
  // Linux keeps 15 bytes of a thread name.
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// A single-threaded loop whose reactor exists: Asio creates its descriptors only with the first
// timer or socket, so one timer shows a loop that cannot be built here and not later.
std::expected<std::unique_ptr<asio::io_context>, std::string> build_loop() {
  try {
    auto loop = std::make_unique<asio::io_context>(1);
    asio::steady_timer probe(*loop);
    return loop;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("asio event loop: ") + e.what());
  }
}

}  // namespace

void embedded_server_thread_main(runtime::Sender<EmbeddedReady> ready,
                                 runtime::OneshotReceiver<std::monostate> stop,
                                 std::uint16_t control_port, std::uint16_t voice_port) {
  name_this_thread(kEmbeddedServerThreadName);
  server::install_server_crypto_provider();
  auto loop = build_loop();
  if (!loop) {
    (void)ready.send(
        EmbeddedReady(std::unexpect, EmbeddedServerError{EmbeddedServerError::Kind::Runtime, loop.error()}));
    return;
  }
  try {
    runtime::run_to_completion(**loop, server::start_embedded_server(**loop, std::move(ready),
                                                                     std::move(stop), control_port,
                                                                     voice_port));
  } catch (const std::exception& e) {
    // The report has gone out or its sender with the routine; the host learns the end from that.
    VL_ERROR(kTarget, "embedded server failed", log::Field{"err", e.what()});
  }
  // Tasks still on the loop go with it, unpolled.
  loop->reset();
}

}  // namespace vl::engine
