#pragma once
// One session: from a Connect until Disconnect, Shutdown, or until reconnecting gives up. While
// it runs it owns the connection and the audio streams and takes the commands itself.

#include <asio/awaitable.hpp>
#include <expected>

#include "vl/engine/engine_state.hpp"
#include "vl/engine/session_seams.hpp"

namespace vl::engine {

// How a session ended without an error.
struct SessionEnd {
  bool shutdown = false;  // the user's Shutdown (the engine ends next), else a Disconnect
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};
using SessionResult = std::expected<SessionEnd, ConnectErrorKind>;

// Runs one session to its end on the engine's loop. Sends Connecting, Connected and
// every in-session event itself; run_engine reports the end (Disconnected, ConnectFailed).
asio::awaitable<SessionResult> run_session(EngineState& state, cmd::Connect connect);
// run_session with every seam given: the session's whole behaviour, for tests and benchmarks.
asio::awaitable<SessionResult> run_session_with(EngineState& state, cmd::Connect connect,
                                                SessionDeps deps);

}  // namespace vl::engine
