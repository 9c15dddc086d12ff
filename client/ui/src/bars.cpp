// The top bar (program, connection state, disconnect) and the bottom bar (own dot and name, the
// settings button, the status line with the packet rates).
#include "vl/app/bars.hpp"

#include <imgui.h>

#include "draw.hpp"

namespace vl::ui::draw {

namespace b = app::bars;

void top_bar(app::ClientApp& app) {
  heading(b::kProgramHeading);
  const b::ConnectionState state = b::connection_state(app);
  const TextStyle style{.colour = colour(state.colour)};
  const float line_y = ImGui::GetItemRectMin().y;
  const float line_h = ImGui::GetItemRectSize().y;
  RightToLeft row(ImGui::GetWindowContentRegionMax().x);
  const ImVec2 ts = text_size(state.text, style);
  row.next(ts.x);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, line_y + (line_h - ts.y) * 0.5f));
  label(state.text, style);
  if (state.show_disconnect) {
    const float w = button_width(b::kDisconnectButton);
    row.next(w);
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, line_y + (line_h - ImGui::GetFrameHeight()) * 0.5f));
    if (button(b::kDisconnectButton, "disconnect")) b::disconnect_clicked(app);
  }
}

void bottom_bar(app::ClientApp& app) {
  space(2);
  const b::OwnDot dot = b::own_dot(app);
  const float row_y = ImGui::GetCursorScreenPos().y;
  const float row_h = ImGui::GetFrameHeight();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_y + (row_h - 16.0f) * 0.5f));
  paint_status_dot(dot.presence, dot.speaking);
  ImGui::SameLine();
  const std::string_view name = b::own_name(app);
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x,
             row_y + (row_h - text_size(name, {.style = FontStyle::Strong}).y) * 0.5f));
  strong(name);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_y));
  if (button(b::kSettingsButton, "settings", {.size = b::kSettingsButtonSize}))
    b::settings_clicked(app);
  hover_text(b::kSettingsHover);

  // The status line, right-aligned and clipped to the bar: a server text cannot push the
  // controls away.
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float used = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + 12.0f;
  const auto status = b::status_text(app);
  const auto rates = b::rates_text(app);
  const TextStyle small{.size = kSmallSize};
  float x = right;
  const auto place = [&](std::string_view text) {
    const float w = text_size(text, small).x;
    x -= w;
    const float at = std::max(x, used);
    const ImVec2 origin = ImGui::GetWindowPos();
    ImGui::PushClipRect(ImVec2(origin.x + used, row_y), ImVec2(origin.x + right, row_y + row_h),
                        true);
    ImGui::SetCursorScreenPos(
        ImVec2(origin.x + at, row_y + (row_h - text_size(text, small).y) * 0.5f));
    label(text, small);
    ImGui::PopClipRect();
    x -= ImGui::GetStyle().ItemSpacing.x;
  };
  if (status) place(*status);
  if (rates) place(*rates);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + 8.0f, row_y + row_h));
  space(2);
}

}  // namespace vl::ui::draw
