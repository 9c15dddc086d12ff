#pragma once
// The create/edit channel dialog and the delete confirmation: centred windows with a title bar,
// not movable, their size following their content.

#include "vl/app/client_app.hpp"
#include "vl/ui/widgets.hpp"

namespace vl::ui::draw {

void channel_dialog(app::ClientApp& app, TextFields& fields);
void delete_prompt(app::ClientApp& app);

}  // namespace vl::ui::draw
