#pragma once
// The top bar (program, connection state, disconnect) and the bottom bar (own dot and name, the
// settings button, the status line with the packet rates).

#include "vl/app/client_app.hpp"

namespace vl::ui::draw {

void top_bar(app::ClientApp& app);
void bottom_bar(app::ClientApp& app);

}  // namespace vl::ui::draw
