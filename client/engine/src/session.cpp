/*
 * Runs a session by passing the engine's own dependencies to run_session_with and awaiting its
 * result.
 */
#include "vl/engine/session.hpp"

#include "vl/engine/session_seams.hpp"

namespace vl::engine {

asio::awaitable<SessionResult> run_session(EngineState& state, cmd::Connect connect) {
  co_return co_await run_session_with(state, std::move(connect), engine_session_deps());
}

}  // namespace vl::engine
