#include "vl/engine/engine_commands.hpp"

#include "vl/engine/engine.hpp"
#include "vl/engine/hotkey.hpp"
#include "vl/engine/presence.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::engine {

asio::awaitable<void> done() {
  co_return;
}

EngineServices engine_services() {
  EngineServices services;
  services.update_presence = [](EngineState& st, std::optional<std::uint32_t> own,
                                SessionConnection* connection,
                                bool forced) -> asio::awaitable<void> {
    co_await update_presence(own, st, connection ? connection->client() : nullptr, forced);
  };
  services.drain_hotkey_events = drain_hotkey_events;
  services.rebind_hotkey = rebind_hotkey;
  services.set_global_hotkey_enabled = set_global_hotkey_enabled;
  services.send_device_lists = [](EngineState& st) {
    send_device_lists(st.events, st.world.list_devices);
  };
  return services;
}

asio::awaitable<void> handle_own_state_command(EngineState& state, const EngineServices& services,
                                               PresenceAudience audience, OwnStateCommand command) {
  auto presence = [&](bool forced) {
    return services.update_presence
               ? services.update_presence(state, audience.own_user_id, audience.connection, forced)
               : done();
  };
  // Each handler does its part at once and returns what is left to wait for, so no temporary
  // sits in a statement with co_await (g++ 12 mishandles those).
  auto handlers = runtime::Overload{
      [&](cmd::SetTransmitMode& c) {
        set_transmit_settings(*state.capture, c.settings);
        return done();
      },
      [&](cmd::PttPressed& c) {
        state.capture->ptt_pressed = c.pressed;
        if (!c.pressed) return done();
        state.last_activity = state.now();
        return presence(false);
      },
      [&](cmd::RefreshDevices&) {
        if (services.send_device_lists) services.send_device_lists(state);
        return done();
      },
      [&](cmd::SetPttKey& c) {
        // A key held while it is rebound never sees its release.
        state.capture->ptt_pressed = false;
        return services.rebind_hotkey ? services.rebind_hotkey(state, std::move(c.key)) : done();
      },
      [&](cmd::SetPresence& c) {
        state.presence_manual = c.presence;
        state.last_activity = state.now();
        return presence(true);
      },
      [&](cmd::SetAfkSeconds& c) {
        state.afk_idle_seconds = c.seconds;  // no activity: the idle time counts on
        return presence(false);
      },
      [&](cmd::SetGlobalHotkey& c) {
        if (!c.enabled) state.capture->ptt_pressed = false;  // its release would never come
        return services.set_global_hotkey_enabled
                   ? services.set_global_hotkey_enabled(state, c.enabled)
                   : done();
      },
      [&](cmd::Activity&) {
        state.last_activity = state.now();
        return presence(false);
      },
  };
  asio::awaitable<void> rest = std::visit(handlers, command);
  co_await std::move(rest);
}

}  // namespace vl::engine
