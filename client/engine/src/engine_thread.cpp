#include "vl/engine/engine_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <asio/io_context.hpp>
#include <memory>
#include <system_error>

#include "vl/client_core/tls.hpp"
#include "vl/runtime/run.hpp"

namespace vl::engine {

void engine_thread_main(EngineStartSettings settings, EngineHooks hooks) {
  client_core::install_crypto_provider();
  auto loop = runtime::build_loop();
  if (!loop) {
    (void)settings.events.send(ev::Status{fmt::format("{}{}", kLoopFailurePrefix, loop.error())});
    return;
  }
  runtime::run_to_completion(**loop, run_engine(**loop, std::move(settings), std::move(hooks)));
  // The loop goes here, with every task still suspended on it.
}

std::expected<EngineThread, std::string> start_engine_thread(EngineStartSettings settings) {
  EngineThread engine;
  try {
    engine.thread = std::thread([s = std::move(settings), done = engine.finished]() mutable {
      engine_thread_main(std::move(s));
      done->store(true, std::memory_order_release);
    });
    // Linux keeps 15 bytes of a thread name. Named here, so it carries the name once started.
    const std::string name(kEngineThreadName.substr(0, 15));
    pthread_setname_np(engine.thread.native_handle(), name.c_str());
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return engine;
}

bool stop_engine_thread(const CommandSender& shutdown, EngineThread& engine,
                        const WaitClock& clock) {
  (void)shutdown.send(cmd::Shutdown{});
  const auto start = clock.now();
  while (!engine.finished->load(std::memory_order_acquire) &&
         clock.now() - start < kEngineStopWait) {
    clock.sleep(kEngineStopStep);
  }
  if (!engine.finished->load(std::memory_order_acquire)) return false;
  engine.thread.join();
  return true;
}

}  // namespace vl::engine
