#pragma once
// The engine thread "voice-lumna-engine": installs the TLS provider, builds the single-threaded
// event loop every client task runs on, and runs the engine on it until it ends.

#include <expected>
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

// Starts the thread (named by the first 15 bytes of kEngineThreadName); fails with the
// system's text when it cannot be created.
std::expected<std::thread, std::string> start_engine_thread(EngineStartSettings settings);

}  // namespace vl::engine
