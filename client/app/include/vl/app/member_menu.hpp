#pragma once
// The context menu of another member: local volume and mute, and for an administrator kick and ban.

#include <cstdint>
#include <string_view>

#include "vl/app/client_app.hpp"
#include "vl/app/slider.hpp"

namespace vl::app::member_menu {

inline constexpr Slider<float> kVolumeSlider{"Lautstärke", 0.0f, 2.0f, "%.2f"};
inline constexpr float kVolumeStep = 0.05f;
inline constexpr std::string_view kMuteLabel = "Lokal stummschalten";
inline constexpr std::string_view kKickButton = "Kicken";
inline constexpr Rgb kKickColour{229, 183, 46};
inline constexpr std::string_view kBanButton = "Bannen";
inline constexpr Rgb kBanColour{229, 107, 107};

struct Menu {
  float volume = 1.0f;  // 1.0 for a member never touched
  bool muted = false;
  bool admin = false;  // the separator, "Kicken" and "Bannen"
};
Menu menu(const ClientApp& app, std::uint32_t user_id);

// The slider moved: the value snaps to the 0.05 grid within 0 to 2; a new value is kept and sent.
void volume_changed(ClientApp& app, std::uint32_t user_id, float volume);
void mute_changed(ClientApp& app, std::uint32_t user_id, bool muted);
// Each sends its request (administrators only); the window closes the menu.
void kick_clicked(ClientApp& app, std::uint32_t user_id);
void ban_clicked(ClientApp& app, std::uint32_t user_id);

}  // namespace vl::app::member_menu
