// The composer strip: the reply bar while a message is the target, then the input and "Senden".
#include "vl/app/composer.hpp"

#include <imgui.h>

#include "draw.hpp"
#include "vl/ui/widgets.hpp"

namespace vl::ui::draw {

namespace co = app::composer;

void composer(app::ClientApp& app, std::uint8_t channel_id, const app::FrameInput& input) {
  space(4);
  if (const auto bar = co::reply_bar_text(app, channel_id)) {
    const float line_y = ImGui::GetCursorPosY();
    label(co::kReplyMark, {.size = 13.0f});
    ImGui::SameLine();
    const float right = ImGui::GetWindowContentRegionMax().x;
    const float cancel_w = button_width(co::kCancelButton);
    ImGui::PushClipRect(ImGui::GetCursorScreenPos(),
                        ImVec2(ImGui::GetWindowPos().x + right - cancel_w - 8.0f,
                               ImGui::GetWindowPos().y + 10000.0f),
                        true);
    label(*bar, {.size = 12.5f, .weak = true});
    ImGui::PopClipRect();
    ImGui::SameLine();
    ImGui::SetCursorPos(ImVec2(right - cancel_w, line_y));
    if (button(co::kCancelButton, "cancel-reply")) co::cancel_reply_clicked(app);
    hover_text(co::kCancelHover);
    space(2);
  }
  const float send_w = button_width(co::kSendButton);
  const std::string hint(co::kInputHint);
  const float field_w =
      std::max(40.0f, ImGui::GetContentRegionAvail().x - send_w - ImGui::GetStyle().ItemSpacing.x);
  input_text("##composer", app.composer_text,
             {.hint = hint.c_str(), .multiline = true, .width = field_w});
  const bool focused = last_field_was_focused();
  ImGui::SameLine();
  const bool clicked = button(co::kSendButton, "send");
  if (clicked || co::enter_sends(input, focused)) co::send(app, channel_id);
  space(2);
}

}  // namespace vl::ui::draw
