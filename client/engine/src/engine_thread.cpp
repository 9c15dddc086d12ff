#include "vl/engine/engine_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <system_error>

#include "vl/client_core/tls.hpp"
#include "vl/runtime/run.hpp"

namespace vl::engine {

namespace {

// Asio builds its reactor only when the first timer or socket needs it, so building the loop
// means constructing it and running a first timer; a missing file descriptor shows here.
std::expected<std::unique_ptr<asio::io_context>, std::string> build_loop() {
  try {
    auto loop = std::make_unique<asio::io_context>(1);
    std::error_code waited = asio::error::would_block;
    asio::steady_timer timer(*loop, std::chrono::steady_clock::now());
    timer.async_wait([&waited](std::error_code ec) { waited = ec; });
    loop->run();
    loop->restart();
    if (waited) return std::unexpected(waited.message());
    return loop;
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

void engine_thread_main(EngineStartSettings settings, EngineHooks hooks) {
  client_core::install_crypto_provider();
  auto loop = build_loop();
  if (!loop) {
    (void)settings.events.send(ev::Status{fmt::format("{}{}", kLoopFailurePrefix, loop.error())});
    return;
  }
  EngineArgs args{std::move(settings.events),         std::move(settings.commands),
                  std::move(settings.ptt_key),        std::move(settings.input_device),
                  std::move(settings.output_device),  settings.afk_idle_seconds,
                  settings.client_token,              settings.global_hotkey_enabled,
                  settings.presence_manual};
  runtime::run_to_completion(**loop, run_engine(**loop, std::move(args), std::move(hooks)));
  // The loop goes here, with every task still suspended on it.
}

std::expected<std::thread, std::string> start_engine_thread(EngineStartSettings settings) {
  try {
    std::thread thread([s = std::move(settings)]() mutable { engine_thread_main(std::move(s)); });
    // Linux keeps 15 bytes of a thread name.
    const std::string name(kEngineThreadName.substr(0, 15));
    pthread_setname_np(thread.native_handle(), name.c_str());
    return thread;
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vl::engine
