#include "vl/engine/engine_commands.hpp"

#include "vl/engine/hotkey.hpp"
#include "vl/engine/presence.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::engine {

asio::awaitable<void> done() {
  co_return;
}

asio::awaitable<void> update_presence_through(EngineState& state,
                                              std::optional<std::uint32_t> own_user_id,
                                              SessionConnection* connection, bool forced,
                                              EngineClock::time_point now) {
  co_await update_presence(own_user_id, state, connection ? connection->client() : nullptr, forced,
                           now);
}

void send_device_lists(const EventSender& events, const DeviceLister& list) {
  auto inputs = list(audio::Direction::Input);
  auto outputs = list(audio::Direction::Output);
  (void)events.send(ev::DeviceLists{inputs ? std::move(*inputs) : std::vector<DeviceEntry>{},
                                    outputs ? std::move(*outputs) : std::vector<DeviceEntry>{}});
}

void send_world_device_lists(EngineState& state) {
  send_device_lists(state.events, state.world.list_devices);
}

EngineServices no_engine_services() {
  EngineServices services;
  services.update_presence = [](EngineState&, std::optional<std::uint32_t>, SessionConnection*,
                                bool, EngineClock::time_point) { return done(); };
  services.drain_hotkey_events = [](EngineState&, EngineClock::time_point) {};
  services.rebind_hotkey = [](EngineState&, std::string) { return done(); };
  services.set_global_hotkey_enabled = [](EngineState&, bool) { return done(); };
  services.send_device_lists = [](EngineState&) {};
  return services;
}

asio::awaitable<void> handle_own_state_command(EngineState& state, const EngineServices& services,
                                               PresenceAudience audience, OwnStateCommand command,
                                               EngineClock::time_point now) {
  auto presence = [&](bool forced) {
    return services.update_presence(state, audience.own_user_id, audience.connection, forced, now);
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
        state.last_activity = now;
        return presence(false);
      },
      [&](cmd::RefreshDevices&) {
        services.send_device_lists(state);
        return done();
      },
      [&](cmd::SetPttKey& c) {
        // A key held while it is rebound never sees its release.
        state.capture->ptt_pressed = false;
        return services.rebind_hotkey(state, std::move(c.key));
      },
      [&](cmd::SetPresence& c) {
        state.settings.presence_manual = c.presence;
        state.last_activity = now;
        return presence(true);
      },
      [&](cmd::SetAfkSeconds& c) {
        state.settings.afk_idle_seconds = c.seconds;  // no activity: the idle time counts on
        return presence(false);
      },
      [&](cmd::SetGlobalHotkey& c) {
        if (!c.enabled) state.capture->ptt_pressed = false;  // its release would never come
        return services.set_global_hotkey_enabled(state, c.enabled);
      },
      [&](cmd::Activity&) {
        state.last_activity = now;
        return presence(false);
      },
  };
  asio::awaitable<void> rest = std::visit(handlers, command);
  co_await std::move(rest);
}

}  // namespace vl::engine
