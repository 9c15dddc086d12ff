#include "vl/engine/session.hpp"

namespace vl::engine {

// Sessions are not built yet: every Connect reports that it cannot connect, so the interface
// sees the same Connecting, ConnectFailed, Disconnected sequence a failed connection gives.
asio::awaitable<SessionResult> run_session(EngineState& state, cmd::Connect connect) {
  (void)connect;
  state.emit(ev::Connecting{});
  co_return std::unexpected(ConnectErrorKind{connect_error::Other{"sessions are not available"}});
}

}  // namespace vl::engine
