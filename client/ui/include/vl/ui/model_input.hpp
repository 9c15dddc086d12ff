#pragma once
// The model's view of the window's input for one frame.

#include "vl/app/input.hpp"
#include "vl/ui/input.hpp"

namespace vl::ui {

// Every event of the frame in order, its keys named by their evdev codes, with the focus and
// Shift as the window had them and the shutdown flag as read for this frame.
app::FrameInput model_input(const SdlFrameInput& input, app::Instant now, bool shutdown_requested);

}  // namespace vl::ui
