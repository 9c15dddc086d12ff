#include "vl/engine/session.hpp"

#include "vl/engine/engine.hpp"
#include "vl/engine/hotkey.hpp"
#include "vl/engine/presence.hpp"
#include "vl/engine/session_seams.hpp"

namespace vl::engine {

SessionDeps engine_session_deps() {
  SessionDeps deps = real_session_deps();
  deps.update_presence = [](EngineState& st, std::optional<std::uint32_t> own,
                            SessionConnection* connection, bool forced) -> asio::awaitable<void> {
    co_await update_presence(own, st, connection ? connection->client() : nullptr, forced);
  };
  deps.drain_hotkey_events = drain_hotkey_events;
  deps.rebind_hotkey = rebind_hotkey;
  deps.set_global_hotkey_enabled = set_global_hotkey_enabled;
  deps.send_device_lists = [](EngineState& st) {
    send_device_lists(st.events, st.world.list_devices);
  };
  return deps;
}

asio::awaitable<SessionResult> run_session(EngineState& state, cmd::Connect connect) {
  co_return co_await run_session_with(state, std::move(connect), engine_session_deps());
}

}  // namespace vl::engine
