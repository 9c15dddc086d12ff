/*
 * Draws the window's top and bottom bars anew in each call, from state that `app::bars` works out,
 * and passes clicks back to it. Texts that must fit are measured here through a callback, with the
 * style they are drawn in, so the model can shorten them to the real width.
 */
#include "bars.hpp"

#include <imgui.h>

#include "draw.hpp"
#include "vl/app/bars.hpp"

namespace vl::ui::draw {

namespace b = app::bars;

void top_bar(app::ClientApp& app) {
  heading(b::kProgramHeading);
  const b::ConnectionState state = b::connection_state(app);
  const TextStyle style{.colour = colour(state.colour)};
  // Read now, while the heading is still the last item; the state text and the button are both
  // centred on its line.
  const float line_y = ImGui::GetItemRectMin().y;
  const float line_h = ImGui::GetItemRectSize().y;
  RightToLeft row(ImGui::GetWindowContentRegionMax().x);
  const ImVec2 ts = text_size(state.text, style);
  row.next(ts.x);
  // Centres by half the spare height: a 16-pixel text on a 24-pixel line starts 4 lower.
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
  // Kept because centring moves the cursor; what follows on the row is placed from this top.
  const float row_y = ImGui::GetCursorScreenPos().y;
  const float row_h = ImGui::GetFrameHeight();
  const float row_w = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_y + (row_h - 16.0f) * 0.5f));
  paint_status_dot(dot.presence, dot.speaking);
  ImGui::SameLine();
  const TextStyle strong_style{.style = FontStyle::Strong};
  const std::string name =
      b::bar_name(app, row_w, [&](std::string_view t) { return text_size(t, strong_style).x; });
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x,
                                   row_y + (row_h - text_size(name, strong_style).y) * 0.5f));
  strong(name);
  ImGui::SameLine();
  // Undoes the name's vertical offset, so the button fills the row's height.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_y));
  if (button(b::kSettingsButton, "settings", {.size = b::kSettingsButtonSize}))
    b::settings_clicked(app);
  hover_text(b::kSettingsHover);

  // The status line, right-aligned in what the row leaves: the model drops the rates first and
  // then cuts the status, so no label is drawn over another.
  const float right = ImGui::GetWindowContentRegionMax().x;
  // The button's right edge, turned from screen to window coordinates to match `right`, plus some
  // room.
  const float used = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + 12.0f;
  const TextStyle small{.size = kSmallSize};
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const b::StatusLine line =
      b::status_line(app, std::max(0.0f, right - used), gap,
                     [&](std::string_view t) { return text_size(t, small).x; });
  // Runs leftwards from the right edge. With `right` 660 and a gap of 8, a status 100 wide starts
  // at 560 and rates 80 wide at 472.
  float x = right;
  const auto place = [&](std::string_view text) {
    x -= text_size(text, small).x;
    const ImVec2 origin = ImGui::GetWindowPos();
    ImGui::SetCursorScreenPos(
        ImVec2(origin.x + x, row_y + (row_h - text_size(text, small).y) * 0.5f));
    label(text, small);
    x -= gap;
  };
  if (line.status) place(*line.status);
  if (line.rates) place(*line.rates);
  // The labels left the cursor on their own line, so it goes back to the left, below the row.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + 8.0f, row_y + row_h));
  space(2);
}

}  // namespace vl::ui::draw
