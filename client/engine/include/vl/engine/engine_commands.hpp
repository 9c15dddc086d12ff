#pragma once
// The commands that change only the engine's own state (settings, push-to-talk, presence, device
// lists), carried out by one handler for the idle engine and the session alike.
//
// Where the two sides differ (handle_idle_command and Session::handle_command carry out the rest):
// - presence: a session tells its own user (PresenceChanged) and its server (SetPresence); the
//   idle engine tells nobody. The caller's PresenceAudience below says which.
// - SetEcho: idle, stored and answered with EchoState at once; in a session also sent to the
//   server, and EchoState once sent.
// - a new input or output device: idle, only the preference; in a session also the stream (the
//   caller's SessionStreams).
// - Connect: idle, run_engine runs a session; a session drops it.
// - Disconnect, Shutdown: a session ends in order; idle, Shutdown ends the engine and Disconnect
//   is dropped.
// - every command for the server (voice join, chat, channels, volumes, kick, ban): a session's
//   own; the idle engine drops them without a trace, named in one list.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vl/engine/engine_state.hpp"
#include "vl/engine/hotkey.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::engine {

using OwnStateCommand =
    std::variant<cmd::ApplySettings, cmd::PttPressed, cmd::RefreshDevices, cmd::Activity>;
// Both dispatches reach the handler through EngineCommand: one not in it would never arrive.
static_assert([]<class... C>(std::variant<C...>*) {
  return (runtime::AlternativeOf<C, EngineCommand> && ...);
}(static_cast<OwnStateCommand*>(nullptr)));

// The presence rule (update_presence) told through a session's connection, or nobody's (null).
asio::awaitable<void> update_presence_through(EngineState& state,
                                              std::optional<std::uint32_t> own_user_id,
                                              SessionConnection* connection, bool forced,
                                              EngineClock::time_point now);
// Lists input then output devices (a failed list becomes empty) and sends one DeviceLists.
void send_device_lists(const EventSender& events,
                       const DeviceLister& list = default_device_lister());
// send_device_lists over state.world.list_devices.
void send_world_device_lists(EngineState& state);

// The engine's own services (presence, hotkey, device lists), as the handler and the session's
// loop reach them. They are no edges of the engine (those are EngineWorld's) but its own code,
// which a session's tests replace to watch the session alone. Each defaults to the real one.
struct EngineServices {
  // Optional: update_presence_through.
  std::function<asio::awaitable<void>(EngineState&, std::optional<std::uint32_t> own_user_id,
                                      SessionConnection* connection, bool forced,
                                      EngineClock::time_point now)>
      update_presence = update_presence_through;
  // Optional: drain_hotkey_events.
  std::function<void(EngineState&, EngineClock::time_point now)> drain_hotkey_events =
      engine::drain_hotkey_events;
  // Optional: rebind_hotkey.
  std::function<asio::awaitable<void>(EngineState&, std::string key)> rebind_hotkey =
      engine::rebind_hotkey;
  // Optional: set_global_hotkey_enabled.
  std::function<asio::awaitable<void>(EngineState&, bool on)> set_global_hotkey_enabled =
      engine::set_global_hotkey_enabled;
  // Optional: send_world_device_lists.
  std::function<void(EngineState&)> send_device_lists = send_world_device_lists;
};

// Services that do nothing: a session watched alone, without presence, hotkey or device lists
// (tests and benchmarks).
EngineServices no_engine_services();

// Who learns of a presence change: in a session its own user and its connection, idle nobody.
struct PresenceAudience {
  std::optional<std::uint32_t> own_user_id;
  SessionConnection* connection = nullptr;
};

// The session's audio streams, which follow a new device preference; while idle there are none
// and the preference is only kept for the next session.
struct SessionStreams {
  std::function<void(std::optional<std::string> name)> switch_input;
  std::function<void(std::optional<std::string> name)> switch_output;
};

// What a settings field's change sets off beyond being stored, in the order they run.
enum class SettingsEffect : std::uint8_t {
  Gate,          // ptt_mode, vad_threshold: the transmit gate's settings are replaced
  Rebind,        // ptt_key: a held key counts as released, then rebind_hotkey
  InputDevice,   // input_device: a session's capture stream switches
  OutputDevice,  // output_device: a session's playback stream switches
  Presence,      // presence_manual: counts as activity, update_presence forced
  AwayTime,      // afk_idle_seconds: update_presence, not as activity (the idle time counts on)
  GlobalHotkey,  // global_hotkey_enabled: set_global_hotkey_enabled (off releases a held key)
};
// The effects of going from `held` to `wanted`: one row per field in field order, an effect
// once even when two of its fields changed. Fields without a row are only stored.
std::vector<SettingsEffect> settings_effects(const EngineSettings& held,
                                             const EngineSettings& wanted);

// What a command's handler with nothing left to wait for returns.
asio::awaitable<void> done();

// Carries out one of these commands, taken at `now`, to its end (a rebind waits for the X
// server's answer). `streams` is the session's, null while idle.
asio::awaitable<void> handle_own_state_command(EngineState& state, const EngineServices& services,
                                               PresenceAudience audience, OwnStateCommand command,
                                               EngineClock::time_point now,
                                               const SessionStreams* streams = nullptr);

}  // namespace vl::engine
