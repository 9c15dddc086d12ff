#include "vl/engine/embedded_server.hpp"

#include <pthread.h>

#include <asio/io_context.hpp>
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

}  // namespace

void embedded_server_thread_main(runtime::Sender<EmbeddedReady> ready,
                                 runtime::OneshotReceiver<std::monostate> stop,
                                 std::uint16_t control_port, std::uint16_t voice_port) {
  name_this_thread(kEmbeddedServerThreadName);
  server::install_server_crypto_provider();
  auto loop = runtime::build_loop();
  if (!loop) {
    (void)ready.send(
        EmbeddedReady(std::unexpect, EmbeddedServerError{EmbeddedServerError::Kind::Runtime,
                                                         "asio event loop: " + loop.error()}));
    return;
  }
  try {
    runtime::run_to_completion(
        **loop, server::start_embedded_server(**loop, std::move(ready), std::move(stop),
                                              control_port, voice_port));
  } catch (const std::exception& e) {
    // The report has gone out or its sender with the routine; the host learns the end from that.
    VL_ERROR(kTarget, "embedded server failed", log::Field{"err", e.what()});
  }
  // Tasks still on the loop go with it, unpolled.
  loop->reset();
}

}  // namespace vl::engine
