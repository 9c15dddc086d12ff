#pragma once
// The notice box: the title, then the message in the severity's colour and the details in a
// scroll area that takes only what the window leaves (a long server text never pushes "OK" off
// the screen), and the buttons right-aligned.

#include "vl/app/notice.hpp"

namespace vl::ui::draw {

// The box's contents, never taller than the window allows; true when a button was clicked.
bool notice_modal(const app::Notice& notice, float window_height);

}  // namespace vl::ui::draw
