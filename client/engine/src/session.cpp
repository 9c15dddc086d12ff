#include "vl/engine/session.hpp"

#include "vl/engine/engine_commands.hpp"
#include "vl/engine/session_seams.hpp"

namespace vl::engine {

SessionDeps engine_session_deps() {
  SessionDeps deps = real_session_deps();
  deps.services = engine_services();
  return deps;
}

asio::awaitable<SessionResult> run_session(EngineState& state, cmd::Connect connect) {
  co_return co_await run_session_with(state, std::move(connect), engine_session_deps());
}

}  // namespace vl::engine
