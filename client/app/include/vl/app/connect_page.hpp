#pragma once
// The connect page: the form and its connect button (the LAN section has a place of its own).

#include <string_view>

#include "vl/app/client_app.hpp"

namespace vl::app::connect_page {

inline constexpr std::string_view kHeading = "connect";
inline constexpr std::string_view kServerLabel = "server";
inline constexpr std::string_view kNameLabel = "name";
inline constexpr std::string_view kAdminLabel = "admin (optional)";
inline constexpr std::string_view kAdminHint = "nur bei Bedarf";
inline constexpr std::string_view kHostHeading = "Eigenen Server hosten";

// "connecting…" while a connection attempt runs, else "connect".
std::string_view button_label(const ClientApp& app);
// The button is enabled exactly while no attempt runs.
bool button_enabled(const ClientApp& app);

// Any of the three fields was edited in this frame: the settings are saved once.
void form_changed(ClientApp& app);

// Sends Connect with the trimmed server and name and the trimmed admin token when not empty;
// the fields keep what was typed. Nothing while the button is disabled.
void connect_clicked(ClientApp& app);

}  // namespace vl::app::connect_page
