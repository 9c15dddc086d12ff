#pragma once
// The push-to-talk key registered system-wide with the global hotkey service: registration at
// engine start, re-registration when the key or the switch changes, the check for a grab the X
// server refuses after the fact, and the taking of key events.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vl/engine/engine_state.hpp"

namespace vl::engine {

// How long after a registration a refusal from the X server is looked for.
inline constexpr std::chrono::milliseconds kGrabRefusalWait{80};

inline constexpr std::string_view kHotkeyOffNotice =
    "Globaler Hotkey deaktiviert (in den Einstellungen aktivieren)";
inline constexpr std::string_view kWaylandNotice =
    "Wayland-Session erkannt — globale Tasten nicht möglich";
inline constexpr std::string_view kRegistrationFailedNotice = "Hotkey-Registrierung fehlgeschlagen";

// Only an error on the grab request itself (X_GrabKey, 33) refuses the grab: a BadAccess from
// some other request leaves a good grab in place.
bool counts_as_grab_refusal(const X11ErrorReport& report);

// Creates a service handle with state.world.hotkey_service and registers the named key without
// modifiers. Errors: "manager init: {}", "unknown key code '{}': {}", "register: {}".
std::expected<HotkeyRegistration, std::string> register_hotkey(EngineState& state,
                                                               std::string_view key);

// The start-up flows (switched off, Wayland, register and check); the key is
// state.settings.ptt_key.
asio::awaitable<void> start_hotkey(EngineState& state);
// A new ptt_key: takes the new key and registers it when the global hotkey is on.
asio::awaitable<void> rebind_hotkey(EngineState& state, std::string key);
// A new global_hotkey_enabled: registers ptt_key (on) or releases the registration (off).
asio::awaitable<void> set_global_hotkey_enabled(EngineState& state, bool on);
// Takes every queued key event of the registered key into CaptureControl.ptt_pressed; never
// waits. Stamps last_activity with `now` when any was taken.
void drain_hotkey_events(EngineState& state, EngineClock::time_point now);

}  // namespace vl::engine
