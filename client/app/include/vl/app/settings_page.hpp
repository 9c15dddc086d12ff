#pragma once
// The settings page: every change updates the working field, then sends the engine's settings
// and saves them in the same frame (apply_settings); values only the engine can confirm (the
// push-to-talk key) come back as events.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl/app/client_app.hpp"
#include "vl/app/slider.hpp"

namespace vl::app::settings_page {

inline constexpr std::string_view kBackButton = "‹  Zurück";
inline constexpr float kBackButtonSize = 13.0f;
inline constexpr std::string_view kBackHover = "Einstellungen schließen";
inline constexpr std::string_view kTitle = "Einstellungen";
inline constexpr float kTitleSize = 18.0f;

inline constexpr std::string_view kStatusHeading = "status";
struct PresenceOption {
  Presence presence;
  std::string_view label;
};
inline constexpr std::array<PresenceOption, 3> kPresenceOptions{{
    {Presence::Online, "online"},
    {Presence::Afk, "abwesend (AFK)"},
    {Presence::Dnd, "nicht stören (DND, mutet Mikrofon)"},
}};
inline constexpr Slider<std::uint64_t> kAfkSlider{"AFK nach (s)", 60, 1800, "%d"};

inline constexpr std::string_view kMicLevelHeading = "mic level";

inline constexpr std::string_view kPttModeHeading = "PTT mode";
struct ModeOption {
  PttMode mode;
  std::string_view label;
};
inline constexpr std::array<ModeOption, 3> kModeOptions{{
    {PttMode::VoiceActivation, "voice activation"},
    {PttMode::PushToTalk, "push-to-talk"},
    {PttMode::AlwaysOn, "always on"},
}};
inline constexpr Slider<float> kThresholdSlider{"threshold", 0.0f, 0.05f, "%.3f"};

inline constexpr std::string_view kHotkeyHeading = "PTT hotkey";
inline constexpr std::string_view kKeyLabel = "key:";
inline constexpr std::string_view kCapturingLabel = "[press any key…]";
inline constexpr Rgb kCapturingColour{255, 255, 0};
inline constexpr std::string_view kHotkeyWarningHover =
    "Globaler Hotkey nicht verfügbar — die Taste löst PTT nur aus, solange dieses Fenster "
    "fokussiert ist. Versuche eine andere Taste, falls das stört.";
inline constexpr Rgb kHotkeyWarningColour{255, 255, 0};
inline constexpr std::string_view kCancelButton = "cancel";
inline constexpr std::string_view kRebindButton = "rebind";
inline constexpr std::string_view kDefaultKeyButton = "default (#)";
inline constexpr std::string_view kDefaultKey = "Backslash";
inline constexpr std::string_view kGlobalHotkeyLabel = "Globaler Hotkey";
inline constexpr std::string_view kGlobalHotkeyHover =
    "Wenn aktiv wird die PTT-Taste systemweit abgefangen — voice-lumna empfängt sie auch wenn das "
    "Fenster nicht im Vordergrund ist. Andere Programme sehen die Taste dann nicht mehr. "
    "Standard: aus.";

inline constexpr std::string_view kInputHeading = "input device";
inline constexpr std::string_view kRefreshButton = "refresh";
inline constexpr std::string_view kOutputHeading = "output device";
inline constexpr std::string_view kNoDevices = "no devices enumerated — click refresh";

// "‹  Zurück" closes the page (key capture goes on).
void back_clicked(ClientApp& app);

// A status radio: a new value is applied once; the selected one does nothing.
void presence_clicked(ClientApp& app, Presence presence);
// The AFK slider moved (60 to 1800): stored (clamped) and applied.
void afk_changed(ClientApp& app, std::uint64_t seconds);

struct MicTest {
  std::string_view label;
  Rgb colour;
  bool enabled = false;  // only while connected and in a voice channel
  std::string_view hint;
};
MicTest mic_test(const ClientApp& app);
// Asks for the opposite of the confirmed echo state; the label follows EchoState.
void mic_test_clicked(ClientApp& app);

// A transmit-mode radio: a new mode is applied; the selected one does nothing.
void ptt_mode_clicked(ClientApp& app, PttMode mode);
// The threshold slider and its hint are shown in voice activation only.
bool threshold_shown(const ClientApp& app);
void threshold_changed(ClientApp& app, float threshold);
// "current mic level ≈ {:.3}   (set threshold below your speaking peak)".
std::string threshold_hint(const ClientApp& app);

// The level bar (full scale an RMS of 0.2): fill fraction and colour, and in voice activation the
// threshold marker's fraction of the width.
struct LevelBar {
  float fill = 0.0f;
  Rgb fill_colour;
  std::optional<float> marker;
};
inline constexpr Rgb kLevelBarBackground{38, 38, 38};
inline constexpr Rgb kLevelMarkerColour{255, 204, 51};
LevelBar level_bar(const ClientApp& app);

struct KeyLabel {
  std::string_view text;  // "[press any key…]" while capturing, else the key (monospace)
  bool capturing = false;
};
KeyLabel key_label(const ClientApp& app);
// "⚠ PTT nur in Fenster ({})" while the engine reported why the hotkey is window-only.
std::optional<std::string> hotkey_warning(const ClientApp& app);
void rebind_clicked(ClientApp& app);
void cancel_capture_clicked(ClientApp& app);
// Asks for Backslash; the key changes when the engine binds it.
void default_key_clicked(ClientApp& app);
void global_hotkey_changed(ClientApp& app, bool enabled);
void refresh_clicked(ClientApp& app);

enum class Direction : std::uint8_t { Input = 0, Output = 1 };
struct DeviceOption {
  std::string label;
  bool selected = false;
  std::optional<std::string> choice;  // what a click chooses: absent is the automatic choice
};
struct DevicePicker {
  std::vector<DeviceOption> options;  // the automatic choice first
  bool no_devices = false;            // the hint "no devices enumerated — click refresh"
};
DevicePicker device_picker(const ClientApp& app, Direction dir);
// A radio was clicked: a new choice is applied; the chosen one does nothing.
void device_clicked(ClientApp& app, Direction dir, const std::optional<std::string>& choice);

}  // namespace vl::app::settings_page
