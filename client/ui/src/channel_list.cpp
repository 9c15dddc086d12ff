/*
 * Draws the side panel in immediate mode: a scrolling child holds the voice rows, then the text
 * rows, and administrators get a strip below it. The row data and the member lines are refreshed
 * once at the start of the frame, before anything is drawn from them. Each channel row reports
 * whether it is hovered, and the panel gathers that over both lists to find the drop target when a
 * drag ends. The drag itself lives in the app object, since it spans many frames.
 */
#include "channel_list.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "draw.hpp"
#include "member_menu.hpp"
#include "vl/app/channel_list.hpp"
#include "vl/app/members.hpp"

namespace vl::ui::draw {

namespace cl = app::channel_list;

namespace {

// Takes a height of 18 plus two item spacings, one after the invisible button and one after the
// closing Dummy. member_lines counts on exactly this height for its pitch.
void member_row(app::ClientApp& app, const app::MemberEntry& m) {
  ImGui::PushID(static_cast<int>(m.user_id));
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  // The whole line carries the member menu; the dot and the name are drawn over it.
  ImGui::InvisibleButton("##member", ImVec2(std::max(1.0f, w), 18.0f));
  // The popup attaches to the last item, so this must follow the invisible button before the dot
  // or the name is drawn.
  if (cl::member_has_menu(m) && ImGui::BeginPopupContextItem("member-menu")) {
    if (user_menu(app, m.user_id)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  const ImVec2 end = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + 18.0f, start.y + 1.0f));
  paint_status_dot(m.presence, m.speaking);
  ImGui::SameLine();
  const TextStyle style{.size = 12.5f};
  // Centres the name in the 18 high line. Measuring "Ag" instead of the name gives every line the
  // same offset, whatever letters it holds.
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, start.y + (18.0f - text_size("Ag", style).y) * 0.5f));
  label(app::member_label(m), style);
  ImGui::SetCursorScreenPos(end);
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
}

// The member lines under the user's voice channel: only the lines in sight are built and drawn,
// the others only take their place (each line is 18 high, then the item spacing twice).
void member_lines(app::ClientApp& app, const app::MemberLines& lines) {
  const std::size_t n = lines.size();
  // Also keeps n - 1 below from wrapping around.
  if (n == 0) return;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float pitch = 18.0f + 2.0f * spacing;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float above = dl->GetClipRectMin().y - start.y;
  const float below = dl->GetClipRectMax().y - start.y;
  const auto first = static_cast<std::size_t>(std::max(0.0f, std::floor(above / pitch) - 1.0f));
  const auto end = std::min(n, static_cast<std::size_t>(std::max(0.0f, below / pitch + 2.0f)));
  for (std::size_t i = first; i < end; ++i) {
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + static_cast<float>(i) * pitch));
    member_row(app, lines.entry(app, i));
  }
  // Where the last line would have left the cursor.
  ImGui::SetCursorScreenPos(
      ImVec2(start.x, start.y + static_cast<float>(n - 1) * pitch + 18.0f + spacing));
  // Makes the window count the skipped lines in its content height and adds the last spacing: for
  // n = 3 and a pitch of 26 the cursor goes from 74 to 78, which is 3 * 26.
  ImGui::Dummy(ImVec2(0, 0));
}

struct RowOutcome {
  bool hovered = false;
};

// Draws one channel and runs its click, drag and menu handlers. The Selectable carries no visible
// text; the label is painted over it afterwards. Pass null for members where no member lines may
// follow.
RowOutcome channel_row(app::ClientApp& app, const cl::ChannelRow& row, bool is_admin,
                       const app::MemberLines* members) {
  RowOutcome out;
  const std::uint8_t id = row.channel.id;
  ImGui::PushID(id);
  const TextStyle style{.style = FontStyle::Strong};
  const ImVec2 ts = text_size(row.label, style);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::Selectable("##row", row.selected,
                                         ImGuiSelectableFlags_AllowDoubleClick, ImVec2(0.0f, ts.y));
  // The second click of a double click sets both flags, so row_clicked runs before
  // row_double_clicked.
  const bool double_clicked = clicked && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  // During a drag the row where it began stays the active item, which would otherwise keep the
  // other rows from reporting hover, and no drop target would be found.
  out.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  if (is_admin) {
    // The drag id depends on the channel alone, so a drag survives redraws and reordering.
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !app.drag) {
      cl::drag_started(app, id);
    }
    if (ImGui::BeginPopupContextItem("channel-menu")) {
      if (button(cl::kEditEntry, "edit")) {
        cl::edit_clicked(app, row.channel);
        ImGui::CloseCurrentPopup();
      }
      if (button(cl::kDeleteEntry, "delete", {.colour = colour(cl::kDeleteColour)})) {
        cl::delete_clicked(app, row.channel);
        ImGui::CloseCurrentPopup();
      }
      ImGui::EndPopup();
    }
  }
  // Cuts a long name at the row's edge.
  ImGui::GetWindowDrawList()->PushClipRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true);
  ImGui::GetWindowDrawList()->AddText(font(FontStyle::Strong), font(FontStyle::Strong)->FontSize,
                                      pos, ImGui::GetColorU32(ImGuiCol_Text), row.label.data(),
                                      row.label.data() + row.label.size());
  ImGui::GetWindowDrawList()->PopClipRect();
  if (clicked) cl::row_clicked(app, id);
  if (double_clicked) cl::row_double_clicked(app, id);
  if (row.is_voice_channel && members) member_lines(app, *members);
  ImGui::PopID();
  return out;
}

}  // namespace

void side_panel(app::ClientApp& app, app::MemberLines& members) {
  const cl::ChannelListView view = cl::list_rows(app);
  members.update(app);
  // Height kept free below the list: with a spacing of 4 it is 4 + 26 + 4 + 8 = 42. Without the
  // strip it is 0, and the child takes all the remaining height.
  const float strip_h =
      view.admin ? 4.0f + 26.0f + 4.0f + ImGui::GetStyle().ItemSpacing.y * 2.0f : 0.0f;
  ImGui::BeginChild("channel-scroll", ImVec2(0, -strip_h), false);
  space(4);
  strong(cl::kHeading);
  space(4);
  std::optional<std::uint8_t> hovered;
  const auto rows = [&](const std::vector<cl::ChannelRow>& list, const app::MemberLines* members) {
    for (const auto& r : list) {
      if (channel_row(app, r, view.admin, members).hovered) hovered = r.channel.id;
    }
  };
  if (!view.voice.empty()) {
    label(cl::kVoiceHeading, {.size = 11.0f, .weak = true});
    rows(view.voice, &members);
    space(8);
  }
  if (!view.text.empty()) {
    label(cl::kTextHeading, {.size = 11.0f, .weak = true});
    rows(view.text, nullptr);
  }
  // Runs after both lists, so hovered is complete for this frame. Releasing away from the channel
  // rows passes an empty value.
  if (app.drag) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) cl::drag_released(app, hovered);
  }
  ImGui::EndChild();
  if (view.admin) {
    ImGui::Separator();
    space(4);
    if (button(cl::kAddChannelButton, "add-channel", {},
               ImVec2(ImGui::GetContentRegionAvail().x, 26.0f))) {
      cl::add_channel_clicked(app);
    }
    space(4);
  }
}

}  // namespace vl::ui::draw
