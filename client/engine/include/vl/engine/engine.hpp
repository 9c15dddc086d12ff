#pragma once
// The engine's top level: sets up telemetry, the first device lists, the X11 error channel, the
// Wayland check and the push-to-talk hotkey, then waits for commands; each Connect runs one
// session to its end. Ends on Shutdown or when every command sender is gone.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <functional>

#include "vl/engine/engine_state.hpp"
#include "vl/engine/session.hpp"
#include "vl/telemetry/config.hpp"

namespace vl::engine {

// The default reporter's settings: the environment's, with the client's own project whatever
// the environment names.
telemetry::TelemetryConfig engine_telemetry_config();
// The default reporter on `executor`, with engine_telemetry_config.
telemetry::TelemetryClient engine_telemetry(asio::any_io_executor executor);

// How the engine is run; the defaults are the real ones, tests replace them.
struct EngineHooks {
  // Optional: the real world. Everything the engine and its sessions reach outside themselves.
  EngineWorld world;
  // Optional: run_session. Runs one session for a Connect.
  std::function<asio::awaitable<SessionResult>(EngineState&, cmd::Connect)> session = run_session;
  // Optional: engine_telemetry. Builds the engine's reporter on its loop.
  std::function<telemetry::TelemetryClient(asio::any_io_executor)> telemetry = engine_telemetry;
  // Optional: nothing. Called once the state is built and the hotkey registered, before the first
  // command; lets observers (benchmarks) hold the capture control.
  std::function<void(const EngineState&)> started = [](const EngineState&) {};
};

// Runs the whole engine on `loop` (single-threaded) from the start record main hands to the
// engine thread; completes when the engine ends.
asio::awaitable<void> run_engine(asio::io_context& loop, EngineStartSettings start,
                                 EngineHooks hooks = {});

// True exactly when XDG_SESSION_TYPE's value equals "wayland" ignoring ASCII case; `value` is
// nullptr when the variable is unset. Text that is not valid UTF-8 is not Wayland.
bool is_wayland_session(const char* value);

// What the engine does with one command, taken at `now`, while no session runs. A Connect is not
// handled here (run_engine runs the session); Shutdown returns false (the engine ends), every
// other true.
asio::awaitable<bool> handle_idle_command(EngineState& state, EngineCommand command,
                                          EngineClock::time_point now);

}  // namespace vl::engine
