/*
 * Runs the engine on a thread of its own and lets another thread stop it within a time limit. The
 * thread drives run_engine on its own event loop; once that loop is gone, it sets a ThreadEnd
 * flag, which stop_engine_thread waits on before it joins, as std::thread::join has no time limit.
 */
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
  // Nobody waits for a return value here, so the failure is reported as a Status event.
  if (!loop) {
    (void)settings.events.send(ev::Status{fmt::format("{}{}", kLoopFailurePrefix, loop.error())});
    return;
  }
  runtime::run_to_completion(**loop, run_engine(**loop, std::move(settings), std::move(hooks)));
  // The loop goes here, with every task still suspended on it.
}

std::expected<EngineThread, std::string> start_engine_thread(EngineStartSettings settings,
                                                             EngineHooks hooks) {
  EngineThread engine;
  try {
    engine.thread = std::thread(
        [s = std::move(settings), h = std::move(hooks), done = engine.finished]() mutable {
          engine_thread_main(std::move(s), std::move(h));
          done->set();
        });
    // Linux keeps 15 bytes of a thread name. Named here, so it carries the name once started.
    const std::string name(kEngineThreadName.substr(0, 15));
    pthread_setname_np(engine.thread.native_handle(), name.c_str());
  } catch (const std::system_error& e) {
    // No thread was started, so the caller gets the system's message instead of an EngineThread.
    return std::unexpected(e.code().message());
  }
  return engine;
}

void ThreadEnd::set() {
  {
    // Set under the mutex, so a waiter that has just seen false cannot miss the notification.
    const std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool ThreadEnd::is_set() const {
  const std::lock_guard lock(mutex_);
  return set_;
}

bool ThreadEnd::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return set_; });
}

bool stop_engine_thread(const CommandSender& shutdown, EngineThread& engine,
                        std::chrono::milliseconds limit) {
  (void)shutdown.send(cmd::Shutdown{});
  // After a timeout the thread is not joined and stays in engine.thread for the caller.
  if (!engine.finished->wait_for(limit)) return false;
  engine.thread.join();
  return true;
}

}  // namespace vl::engine
