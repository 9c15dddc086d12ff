/*
 * Derives the texts, colours and flags of the window's bars from the client state and handles two
 * clicks there. The readers take the app as const and compute afresh on every call, while the
 * click handlers either send a command or flip a flag. Text widths come from the caller's measure
 * function, so no font is needed here.
 */
#include "vl/app/bars.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vl/app/text.hpp"

namespace vl::app::bars {

Rgb presence_colour(Presence presence) {
  switch (presence) {
    case Presence::Afk:
      return {229, 183, 46};
    case Presence::Dnd:
      return {207, 77, 77};
    case Presence::Online:
    default:
      return {59, 165, 90};
  }
}

ConnectionState connection_state(const ClientApp& app) {
  // "disconnect" stays while connecting and reconnecting, so a user can always cancel.
  if (app.connected && app.reconnecting) return {"◌ reconnecting…", {229, 183, 46}, true};
  if (app.connected) return {"● connected", {144, 238, 144}, true};
  if (app.connecting) return {"◌ connecting", {255, 255, 0}, true};
  return {"○ offline", {255, 128, 128}, false};
}

void disconnect_clicked(ClientApp& app) {
  app.send(engine::cmd::Disconnect{});
}

OwnDot own_dot(const ClientApp& app) {
  // Before the server has assigned an id there is nothing to look up, so the manually chosen
  // presence shows.
  if (!app.my_user_id) return {app.settings.presence_manual, false};
  const std::uint32_t me = *app.my_user_id;
  OwnDot dot{Presence::Online, app.speaking.contains(me)};
  // An announced presence wins over the voice member's record; with neither, the dot stays Online.
  if (const auto it = app.presences.find(me); it != app.presences.end()) {
    dot.presence = it->second;
  } else if (const auto m = std::find_if(app.voice_members.begin(), app.voice_members.end(),
                                         [me](const UserInfo& u) { return u.id == me; });
             m != app.voice_members.end()) {
    dot.presence = m->presence;
  }
  return dot;
}

std::string_view own_name(const ClientApp& app) {
  // The view points into the app's strings, so it must not outlive a change to them.
  return app.connected && !app.display_name.empty() ? app.display_name : app.settings.name;
}

void settings_clicked(ClientApp& app) {
  app.settings_open = !app.settings_open;
}

std::optional<std::string_view> status_text(const ClientApp& app) {
  if (!app.status) return std::nullopt;
  return first_line(*app.status);
}

std::optional<std::string> rates_text(const ClientApp& app) {
  if (!app.rates) return std::nullopt;
  return fmt::format("↑ {}/s    ↓ {}/s", app.rates->first, app.rates->second);
}

std::string bar_name(const ClientApp& app, float row_width, const Measure& measure) {
  return fit_width(own_name(app), row_width * kNameShare, measure);
}

StatusLine status_line(const ClientApp& app, float width, float gap, const Measure& measure) {
  StatusLine line;
  const auto status = status_text(app);
  auto rates = rates_text(app);
  const float status_w = status ? measure(*status) : 0.0f;
  // The status has priority: with width 300, gap 10 and a status of 200, rates of 80 fit (290) but
  // rates of 100 (310) are dropped whole.
  if (rates && measure(*rates) + (status ? gap + status_w : 0.0f) <= width) {
    line.rates = std::move(rates);
  }
  if (status) {
    std::string shown = fit_width(*status, width, measure);
    // An empty result, as when not even "…" fits, leaves the status unset.
    if (!shown.empty()) line.status = std::move(shown);
  }
  return line;
}

}  // namespace vl::app::bars
