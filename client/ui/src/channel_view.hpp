#pragma once
// The central view while connected: a hint, an unknown channel, a voice channel with its
// members or the join row, or a text channel's history above its composer strip.

#include "vl/app/client_app.hpp"
#include "vl/app/input.hpp"
#include "vl/ui/panel_state.hpp"

namespace vl::ui::draw {

void channel_view(app::ClientApp& app, ChannelViewState& state, TextFields& fields,
                  const app::FrameInput& input);

}  // namespace vl::ui::draw
