#pragma once
// The side panel: the administrator's "+ Channel" strip, then the scrolling channel list with
// the members under the user's voice channel.

#include "vl/app/client_app.hpp"
#include "vl/app/members.hpp"

namespace vl::ui::draw {

// `members`: the lines under the user's voice channel, kept from frame to frame.
void side_panel(app::ClientApp& app, app::MemberLines& members);

}  // namespace vl::ui::draw
