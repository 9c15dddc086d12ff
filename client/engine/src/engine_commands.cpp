/*
 * Carries out the commands that concern the user's own state, with or without a session, and works
 * out what a settings change has to trigger. New settings go from handle_own_state_command to
 * apply_settings, which compares them with the held ones through a table, stores them and runs the
 * resulting effects one after another. Calls into presence, hotkeys and device lists go through
 * EngineServices, so stubs can take their place.
 */
#include "vl/engine/engine_commands.hpp"

#include <algorithm>

#include "vl/engine/hotkey.hpp"
#include "vl/engine/presence.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::engine {

namespace {

// The member is a template argument, so each instance is a plain function whose address fits
// EffectRow::changed.
template <auto Member>
bool differs(const EngineSettings& a, const EngineSettings& b) {
  return a.*Member != b.*Member;
}

struct EffectRow {
  bool (*changed)(const EngineSettings&, const EngineSettings&);
  SettingsEffect effect;
};

// In field order; a field with no row is only stored.
constexpr EffectRow kEffectRows[] = {
    {differs<&EngineSettings::ptt_mode>, SettingsEffect::Gate},
    {differs<&EngineSettings::vad_threshold>, SettingsEffect::Gate},
    {differs<&EngineSettings::ptt_key>, SettingsEffect::Rebind},
    {differs<&EngineSettings::input_device>, SettingsEffect::InputDevice},
    {differs<&EngineSettings::output_device>, SettingsEffect::OutputDevice},
    {differs<&EngineSettings::presence_manual>, SettingsEffect::Presence},
    {differs<&EngineSettings::afk_idle_seconds>, SettingsEffect::AwayTime},
    {differs<&EngineSettings::global_hotkey_enabled>, SettingsEffect::GlobalHotkey},
};

}  // namespace

// Walks the table in row order and keeps each effect once: a change of ptt_mode, vad_threshold and
// output_device gives Gate, OutputDevice. Equal settings give an empty list.
std::vector<SettingsEffect> settings_effects(const EngineSettings& held,
                                             const EngineSettings& wanted) {
  std::vector<SettingsEffect> effects;
  for (const EffectRow& row : kEffectRows) {
    if (!row.changed(held, wanted)) continue;
    if (std::find(effects.begin(), effects.end(), row.effect) == effects.end())
      effects.push_back(row.effect);
  }
  return effects;
}

// Gives branches with nothing to wait for the same return type as those that have.
asio::awaitable<void> done() {
  co_return;
}

asio::awaitable<void> update_presence_through(EngineState& state,
                                              std::optional<std::uint32_t> own_user_id,
                                              SessionConnection* connection, bool forced,
                                              EngineClock::time_point now) {
  // Without a session there is no connection, and update_presence gets a null client.
  co_await update_presence(own_user_id, state, connection ? connection->client() : nullptr, forced,
                           now);
}

// The event goes out even when listing fails: the failed direction is then an empty list, and the
// other one is still filled.
void send_device_lists(const EventSender& events, const DeviceLister& list) {
  auto inputs = list(audio::Direction::Input);
  auto outputs = list(audio::Direction::Output);
  (void)events.send(ev::DeviceLists{inputs ? std::move(*inputs) : std::vector<DeviceEntry>{},
                                    outputs ? std::move(*outputs) : std::vector<DeviceEntry>{}});
}

void send_world_device_lists(EngineState& state) {
  send_device_lists(state.events, state.world.list_devices);
}

// With these stubs a command changes only the state it touches directly. A new ptt_key, for one,
// is not stored, since apply_settings leaves that to rebind_hotkey.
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

namespace {

// Stores `wanted` and runs the effects of what changed, in their order. The hotkey key and switch
// are stored by rebind_hotkey and set_global_hotkey_enabled themselves, which compare with them.
asio::awaitable<void> apply_settings(EngineState& state, const EngineServices& services,
                                     PresenceAudience audience, EngineSettings wanted,
                                     EngineClock::time_point now, const SessionStreams* streams) {
  // Must come before state.settings is overwritten, or the changes would no longer show.
  const std::vector<SettingsEffect> effects = settings_effects(state.settings, wanted);
  EngineSettings stored = wanted;
  // set_global_hotkey_enabled returns early when the stored switch already has the wanted value,
  // so storing it here would leave the grab as it was. With a new key and the switch going on,
  // Rebind runs while the switch is still off and just stores the key; GlobalHotkey then tries to
  // grab it.
  stored.ptt_key = state.settings.ptt_key;
  stored.global_hotkey_enabled = state.settings.global_hotkey_enabled;
  state.settings = std::move(stored);
  auto presence = [&](bool forced) {
    return services.update_presence(state, audience.own_user_id, audience.connection, forced, now);
  };
  // Each effect does its part at once and returns what is left to wait for.
  auto run = [&](SettingsEffect effect) {
    switch (effect) {
      case SettingsEffect::Gate:
        set_transmit_settings(*state.capture, transmit_settings(state.settings));
        return done();
      case SettingsEffect::Rebind:
        // A key held while it is rebound never sees its release.
        state.capture->ptt_pressed = false;
        return services.rebind_hotkey(state, wanted.ptt_key);
      case SettingsEffect::InputDevice:
        // No streams means nothing is open to switch; the choice is already stored.
        if (streams) streams->switch_input(wanted.input_device);
        return done();
      case SettingsEffect::OutputDevice:
        if (streams) streams->switch_output(wanted.output_device);
        return done();
      case SettingsEffect::Presence:
        // A presence chosen by hand counts as activity and is passed on as forced; a new idle
        // limit below is neither.
        state.last_activity = now;
        return presence(true);
      case SettingsEffect::AwayTime:
        return presence(false);
      case SettingsEffect::GlobalHotkey:
        if (!wanted.global_hotkey_enabled) state.capture->ptt_pressed = false;  // no release comes
        return services.set_global_hotkey_enabled(state, wanted.global_hotkey_enabled);
    }
    return done();
  };
  // One at a time and in table order, since GlobalHotkey relies on the key that Rebind stored.
  for (const SettingsEffect effect : effects) {
    asio::awaitable<void> rest = run(effect);
    co_await std::move(rest);
  }
}

}  // namespace

// The command is taken by value, so the references the handlers take into it hold until the rest
// has been awaited. Outside a session, handle_idle_command passes an empty audience and no
// streams.
asio::awaitable<void> handle_own_state_command(EngineState& state, const EngineServices& services,
                                               PresenceAudience audience, OwnStateCommand command,
                                               EngineClock::time_point now,
                                               const SessionStreams* streams) {
  auto presence = [&](bool forced) {
    return services.update_presence(state, audience.own_user_id, audience.connection, forced, now);
  };
  // Each handler does its part at once and returns what is left to wait for, so no temporary
  // sits in a statement with co_await (g++ 12 mishandles those).
  auto handlers = runtime::Overload{
      [&](cmd::ApplySettings& c) {
        return apply_settings(state, services, audience, std::move(c.settings), now, streams);
      },
      [&](cmd::PttPressed& c) {
        state.capture->ptt_pressed = c.pressed;
        // A release only clears the flag; a press also counts as activity.
        if (!c.pressed) return done();
        state.last_activity = now;
        return presence(false);
      },
      [&](cmd::RefreshDevices&) {
        services.send_device_lists(state);
        return done();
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
