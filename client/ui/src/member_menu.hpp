#pragma once
// The context menu of another member: local volume and mute, kick and ban for an administrator.

#include <cstdint>

#include "vl/app/client_app.hpp"

namespace vl::ui::draw {

// The menu's contents; true when it asks to close.
bool user_menu(app::ClientApp& app, std::uint32_t user_id);

}  // namespace vl::ui::draw
