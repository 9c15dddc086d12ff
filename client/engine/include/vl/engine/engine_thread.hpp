#pragma once
// The engine thread "voice-lumna-engine": installs the TLS provider, builds the single-threaded
// event loop every client task runs on, and runs the engine on it until it ends.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vl/engine/commands.hpp"
#include "vl/engine/engine.hpp"

namespace vl::engine {

inline constexpr std::string_view kEngineThreadName = "voice-lumna-engine";
// Prefix of the Status event sent when the event loop cannot be built.
inline constexpr std::string_view kLoopFailurePrefix = "event loop (asio): ";

// The thread body. When the loop cannot be built it sends Status "event loop (asio): {error}"
// and returns without running the engine. Tasks still on the loop when the engine ends (the
// telemetry worker, a connection's tasks) are dropped with it.
void engine_thread_main(EngineStartSettings settings, EngineHooks hooks = {});

// Set once, by the engine thread's body as it returns; the program's end waits on it without
// polling.
class ThreadEnd {
 public:
  void set();
  bool is_set() const;
  // True once set; waits at most `limit` (on the steady clock) for it.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;  // guarded by mutex_
};

// The engine thread with the mark its body sets when it has returned, so the program's end can
// tell a finished thread (joined) from one still running (left behind).
struct EngineThread {
  std::thread thread;
  std::shared_ptr<ThreadEnd> finished = std::make_shared<ThreadEnd>();
};

// Starts the thread (named by the first 15 bytes of kEngineThreadName) on engine_thread_main;
// fails with the system's text when it cannot be created.
std::expected<EngineThread, std::string> start_engine_thread(EngineStartSettings settings,
                                                             EngineHooks hooks = {});

// How long the program's end waits for the engine after Shutdown.
inline constexpr std::chrono::milliseconds kEngineStopWait{1200};

// The program's end: sends Shutdown on `shutdown` (an engine already gone is no error), waits
// until the thread's body has returned, at most `limit`, and joins it then. True when it was
// joined; a thread still running is left as it is.
bool stop_engine_thread(const CommandSender& shutdown, EngineThread& engine,
                        std::chrono::milliseconds limit = kEngineStopWait);

}  // namespace vl::engine
