#pragma once
// The composer strip: the reply bar while a message is the target, then the input and "Senden".

#include <cstdint>

#include "vl/app/client_app.hpp"
#include "vl/app/input.hpp"
#include "vl/ui/widgets.hpp"

namespace vl::ui::draw {

void composer(app::ClientApp& app, TextFields& fields, std::uint8_t channel_id,
              const app::FrameInput& input);

}  // namespace vl::ui::draw
