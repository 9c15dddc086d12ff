#pragma once
// The engine thread "voice-lumna-engine": installs the TLS provider, builds the single-threaded
// event loop every client task runs on, and runs the engine on it until it ends.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "vl/engine/commands.hpp"
#include "vl/engine/engine.hpp"
#include "vl/engine/wait_clock.hpp"

namespace vl::engine {

inline constexpr std::string_view kEngineThreadName = "voice-lumna-engine";
// Prefix of the Status event sent when the event loop cannot be built.
inline constexpr std::string_view kLoopFailurePrefix = "event loop (asio): ";

// The thread body. When the loop cannot be built it sends Status "event loop (asio): {error}"
// and returns without running the engine. Tasks still on the loop when the engine ends (the
// telemetry worker, a connection's tasks) are dropped with it.
void engine_thread_main(EngineStartSettings settings, EngineHooks hooks = {});

// The engine thread with a flag it sets when its body has returned, so the program's end can
// tell a finished thread (joined) from one still running (left behind).
struct EngineThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// Starts the thread (named by the first 15 bytes of kEngineThreadName); fails with the
// system's text when it cannot be created.
std::expected<EngineThread, std::string> start_engine_thread(EngineStartSettings settings);

// How long the program's end waits for the engine after Shutdown, in steps of kEngineStopStep.
inline constexpr std::chrono::milliseconds kEngineStopWait{1200};
inline constexpr std::chrono::milliseconds kEngineStopStep{20};

// The program's end: sends Shutdown on `shutdown` (an engine already gone is no error), waits
// until the thread's body has returned, at most kEngineStopWait, and joins it then. True when
// it was joined; a thread still running is left as it is.
bool stop_engine_thread(const CommandSender& shutdown, EngineThread& engine,
                        const WaitClock& clock = {});

}  // namespace vl::engine
