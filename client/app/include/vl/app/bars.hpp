#pragma once
// The top bar (program name, connection state, disconnect) and the bottom bar (own presence and
// name, the settings button, the status line with the packet rates).

#include <optional>
#include <string>
#include <string_view>

#include "vl/app/client_app.hpp"
#include "vl/app/text.hpp"

namespace vl::app::bars {

inline constexpr std::string_view kProgramHeading = "voice-lumna";
inline constexpr std::string_view kDisconnectButton = "disconnect";
inline constexpr std::string_view kSettingsButton = "⚙";
inline constexpr float kSettingsButtonSize = 14.0f;
inline constexpr std::string_view kSettingsHover = "Einstellungen";

// The colour of a presence dot.
Rgb presence_colour(Presence presence);

struct ConnectionState {
  std::string_view text;
  Rgb colour;
  bool show_disconnect = false;  // the "disconnect" button left of the label
};
// Connected wins over connecting.
ConnectionState connection_state(const ClientApp& app);
// Sends Disconnect; the state changes when the engine reports it.
void disconnect_clicked(ClientApp& app);

struct OwnDot {
  Presence presence = Presence::Online;
  bool speaking = false;
};
// While an own id is known: its announced presence, else its member record's, else Online; else
// the manual presence, never speaking.
OwnDot own_dot(const ClientApp& app);
// The display name while connected (when not empty), else the name of the form.
std::string_view own_name(const ClientApp& app);
// Opens or closes the settings page, in every state.
void settings_clicked(ClientApp& app);

// The first line of the status text; a server text cannot push the bar's controls away.
std::optional<std::string_view> status_text(const ClientApp& app);
// "↑ {}/s    ↓ {}/s" once the engine reported packet rates.
std::optional<std::string> rates_text(const ClientApp& app);

// The bottom bar's row never draws one label over another and keeps "⚙" in the window: the own
// name takes at most 40 % of the row's width, cut with "…".
std::string bar_name(const ClientApp& app, float row_width, const Measure& measure);
inline constexpr float kNameShare = 0.4f;

// What the status line shows in the `width` left of the settings button, `gap` between its two
// labels: when both do not fit the rate label is left out first, then the status is cut with
// "…".
struct StatusLine {
  std::optional<std::string> status;
  std::optional<std::string> rates;  // left of the status
};
StatusLine status_line(const ClientApp& app, float width, float gap, const Measure& measure);

}  // namespace vl::app::bars
