#pragma once
// The frame layout: top bar, bottom bar, the central page (with the channel list while connected),
// the notice over everything, then the channel dialogs.

#include "vl/app/client_app.hpp"
#include "vl/app/input.hpp"
#include "vl/ui/panel_state.hpp"

namespace vl::ui {

// Lays out one frame after the model's part of it (`app::begin_frame`), the panels going on
// from what they kept in `panels` in the window's earlier frames.
void draw_frame(app::ClientApp& app, PanelState& panels, const app::FrameInput& input);

}  // namespace vl::ui
