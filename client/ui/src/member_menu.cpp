/*
 * Draws the menu from one snapshot of the member's state and hands each change back to the model
 * by user id. The widgets edit local copies, so the next frame shows whatever the model then
 * holds.
 */
#include "member_menu.hpp"

#include <imgui.h>

#include "draw.hpp"
#include "vl/app/member_menu.hpp"

namespace vl::ui::draw {

namespace mm = app::member_menu;

bool user_menu(app::ClientApp& app, std::uint32_t user_id) {
  const mm::Menu m = mm::menu(app, user_id);
  const auto& slider = mm::kVolumeSlider;
  label(slider.label, {.size = 11.0f, .weak = true});
  float volume = m.volume;
  ImGui::SetNextItemWidth(160.0f);
  // AlwaysClamp also holds values typed into the slider within its range.
  if (ImGui::SliderFloat("##volume", &volume, slider.min, slider.max, slider.format,
                         ImGuiSliderFlags_AlwaysClamp)) {
    mm::volume_changed(app, user_id, volume);
  }
  bool muted = m.muted;
  if (checkbox(mm::kMuteLabel, muted, "mute")) mm::mute_changed(app, user_id, muted);
  // Only kick and ban ask to close; changing the volume or mute leaves the menu open.
  bool close = false;
  if (m.admin) {
    ImGui::Separator();
    if (button(mm::kKickButton, "kick", {.colour = colour(mm::kKickColour)})) {
      mm::kick_clicked(app, user_id);
      close = true;
    }
    if (button(mm::kBanButton, "ban", {.colour = colour(mm::kBanColour)})) {
      mm::ban_clicked(app, user_id);
      close = true;
    }
  }
  return close;
}

}  // namespace vl::ui::draw
