/*
 * Reads and changes what one user can do to another: local volume and mute, plus kick and ban for
 * admins. Volume and mute live in maps in ClientApp keyed by user id; a change is stored there
 * first and then sent to the engine.
 */
#include "vl/app/member_menu.hpp"

#include <algorithm>
#include <cmath>

namespace vl::app::member_menu {

Menu menu(const ClientApp& app, std::uint32_t user_id) {
  Menu m;
  m.admin = app.is_admin;
  // A user without an entry keeps the default from Menu.
  if (const auto it = app.user_volume.find(user_id); it != app.user_volume.end())
    m.volume = it->second;
  if (const auto it = app.user_muted.find(user_id); it != app.user_muted.end())
    m.muted = it->second;
  return m;
}

void volume_changed(ClientApp& app, std::uint32_t user_id, float volume) {
  // NaN would survive the rounding and, being unequal to everything, would be stored and sent on
  // each call.
  if (std::isnan(volume)) return;
  const float steps = std::round(kVolumeSlider.clamp(volume) / kVolumeStep);
  const float snapped = steps * kVolumeStep;
  // Compared after snapping, so moves within one step send nothing: with a step of 0.1, 0.52 and
  // 0.54 both become 0.5.
  if (menu(app, user_id).volume == snapped) return;
  app.user_volume[user_id] = snapped;
  app.send(engine::cmd::SetUserVolume{.user_id = user_id, .volume = snapped});
}

void mute_changed(ClientApp& app, std::uint32_t user_id, bool muted) {
  if (menu(app, user_id).muted == muted) return;
  app.user_muted[user_id] = muted;
  app.send(engine::cmd::SetUserMuted{.user_id = user_id, .muted = muted});
}

void kick_clicked(ClientApp& app, std::uint32_t user_id) {
  if (app.is_admin) app.send(engine::cmd::Kick{user_id});
}

void ban_clicked(ClientApp& app, std::uint32_t user_id) {
  if (app.is_admin) app.send(engine::cmd::Ban{user_id});
}

}  // namespace vl::app::member_menu
