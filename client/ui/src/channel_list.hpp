#pragma once
// The side panel: the administrator's "+ Channel" strip, then the scrolling channel list with
// the members under the user's voice channel.

#include "vl/app/client_app.hpp"

namespace vl::ui::draw {

void side_panel(app::ClientApp& app);

}  // namespace vl::ui::draw
