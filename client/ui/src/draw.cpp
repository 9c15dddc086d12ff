/*
 * Each widget draws at the current cursor and reports at once what the user did to it in this
 * frame, leaving its value with the caller. Only the right-to-left row keeps state between calls:
 * its height and the edge still free.
 */
#include "draw.hpp"

#include <imgui.h>

#include <string>

#include "vl/app/bars.hpp"

namespace vl::ui::draw {

void paint_status_dot(app::Presence presence, bool speaking) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16.0f, 16.0f));  // senses hovering only
  const ImVec2 c(pos.x + 8.0f, pos.y + 8.0f);
  const ImU32 col = colour(app::bars::presence_colour(presence));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (speaking) {
    dl->AddCircleFilled(c, 6.0f, col, 24);
  } else {
    dl->AddCircle(c, 6.0f, col, 24, 1.5f);
  }
}

bool radio(std::string_view text, bool active, const char* id) {
  // The caller's id tells apart the buttons, which all share the label "##r".
  ImGui::PushID(id);
  bool clicked = ImGui::RadioButton("##r", active);
  ImGui::PopID();
  ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
  label(text);
  // The caption clicks like the circle, as users expect.
  clicked |= ImGui::IsItemClicked(ImGuiMouseButton_Left);
  return clicked;
}

bool checkbox(std::string_view text, bool& value, const char* id) {
  ImGui::PushID(id);
  bool changed = ImGui::Checkbox("##c", &value);
  ImGui::PopID();
  ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
  label(text);
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    value = !value;
    changed = true;
  }
  return changed;
}

RightToLeft::RightToLeft(float right_edge) : right_(right_edge), y_(ImGui::GetCursorPosY()) {}

void RightToLeft::next(float width) {
  // With the edge at 300, a width of 50 and a spacing of 8, the item starts at 250 and the next
  // one must end at 242.
  right_ -= width;
  ImGui::SameLine();
  ImGui::SetCursorPosX(right_);
  ImGui::SetCursorPosY(y_);
  right_ -= ImGui::GetStyle().ItemSpacing.x;
}

}  // namespace vl::ui::draw
