#pragma once
// The frame layout: top bar, bottom bar, the central page (with the channel list while connected),
// the notice over everything, then the channel dialogs.

#include "vl/app/client_app.hpp"
#include "vl/app/input.hpp"

namespace vl::ui {

// Lays out one frame after the model's part of it (`app::begin_frame`).
void draw_frame(app::ClientApp& app, const app::FrameInput& input);

}  // namespace vl::ui
