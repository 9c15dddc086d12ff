#pragma once
// The settings page: presence, AFK time, the microphone level and test, the transmit mode, the
// push-to-talk key and the devices. Every change is the model's to apply, send and save.

#include "vl/app/client_app.hpp"

namespace vl::ui::draw {

void settings_header(app::ClientApp& app);
void settings_page(app::ClientApp& app);

}  // namespace vl::ui::draw
