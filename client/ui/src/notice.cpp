/*
 * Draws the notice box and measures it for the next frame. The title and buttons keep their size,
 * and the message with its details sits in a scroll area that gets the height left over. That
 * height depends on sizes known only after drawing, so the caller must pass the same NoticeLayout
 * on each frame.
 */
#include "notice.hpp"

#include <imgui.h>

#include <algorithm>

#include "draw.hpp"

namespace vl::ui::draw {

namespace {

constexpr float kWidth = app::kNoticeContentWidth;
constexpr float kDetailsWidth = 424.0f;
constexpr float kDetailsMaxHeight = 180.0f;

void notice_details(const std::string& details) {
  const TextStyle mono{.style = FontStyle::Mono, .colour = rgb(170, 170, 170)};
  ImFont* f = font(FontStyle::Mono);
  const float text_h = f->CalcTextSizeA(f->FontSize, FLT_MAX, kDetailsWidth, details.data(),
                                        details.data() + details.size())
                           .y;
  // Adds 8 of padding and 1 of border on each side. Text 100 high gives a box of 118; text 300
  // high is capped at 180 and scrolls.
  const float h = std::min(text_h + 16.0f + 2.0f, kDetailsMaxHeight);
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(60, 60, 60, 255));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 8.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, ImGui::GetStyle().FrameRounding);
  ImGui::BeginChild("details", ImVec2(ImGui::GetContentRegionAvail().x, h), true);
  // Must wrap at the width used for the measurement above, or the box height would not fit the
  // text.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kDetailsWidth);
  label(details, mono);
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

}  // namespace

bool notice_modal(const app::Notice& notice, NoticeLayout& measured, float window_height) {
  ImGui::Dummy(ImVec2(kWidth, 0.0f));  // the box is as wide as its widest content may be
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kWidth);
  label(notice.title, {.size = 13.0f, .colour = rgb(170, 170, 170), .wrap = true});
  ImGui::PopTextWrapPos();
  space(4);
  // The window height still includes last frame's scroll area, so subtracting it leaves the fixed
  // parts: 300 - 180 = 120. A negative scroll means there is no earlier frame to measure from.
  if (measured.scroll >= 0.0f) measured.fixed = ImGui::GetWindowHeight() - measured.scroll;
  // Content not yet measured counts as unlimited.
  const float scroll_h = app::notice_scroll_height(
      window_height, measured.fixed, measured.content < 0.0f ? FLT_MAX : measured.content);
  ImGui::BeginChild("notice-scroll", ImVec2(kWidth, scroll_h), false);
  label(
      notice.message,
      {.size = 15.0f, .colour = colour(app::notice_message_colour(notice.severity)), .wrap = true});
  if (notice.details) {
    space(12);
    label("Details", {.size = kSmallSize, .colour = rgb(140, 140, 140)});
    space(2);
    notice_details(*notice.details);
  }
  // The cursor position includes the scroll offset, so this is the full content height even when
  // part is hidden. The spacing after the last item is taken off.
  measured.content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  space(14);
  ImGui::Separator();
  space(6);
  bool clicked = false;
  ImGui::Dummy(ImVec2(0, 0));
  RightToLeft row(ImGui::GetCursorPosX() + kWidth);
  // The row fills from the right: the first button is placed first and stands right-most.
  for (std::size_t i = 0; i < notice.buttons.size(); ++i) {
    const auto& b = notice.buttons[i];
    row.next(button_width(b.label));
    // All buttons share one id string, so the index is what tells them apart.
    ImGui::PushID(static_cast<int>(i));
    if (button(b.label, "notice-button")) clicked = true;
    ImGui::PopID();
  }
  measured.scroll = scroll_h;
  return clicked;
}

}  // namespace vl::ui::draw
