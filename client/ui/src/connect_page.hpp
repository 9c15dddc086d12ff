#pragma once
// The connect page: the form, the connect button and the LAN hosting section, every line centred.

#include "vl/app/client_app.hpp"
#include "vl/ui/widgets.hpp"

namespace vl::ui::draw {

void connect_panel(app::ClientApp& app, TextFields& fields);

}  // namespace vl::ui::draw
