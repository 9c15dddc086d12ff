#pragma once
// The notice box: the title, then the message in the severity's colour and the details in a
// scroll area that takes only what the window leaves (a long server text never pushes "OK" off
// the screen), and the buttons right-aligned.

#include "vl/app/notice.hpp"
#include "vl/ui/panel_state.hpp"

namespace vl::ui::draw {

// The box's contents, never taller than the window allows; true when a button was clicked.
// `measured` carries the heights from one frame to the next.
bool notice_modal(const app::Notice& notice, NoticeLayout& measured, float window_height);

}  // namespace vl::ui::draw
