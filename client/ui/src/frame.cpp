/*
 * Lays out one frame of the window from top to bottom: a header, a profile bar at the foot, and
 * between them either the channel side panel with the channel view or the offline page. Sizes
 * measured while drawing are kept in PanelState's layout and place the panels on the next frame,
 * so draw_frame needs the same PanelState each time. The order of calls matters: the header and
 * the foot are measured before the middle is sized, and the notice comes after the panels it
 * covers.
 */
#include "vl/ui/frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>

#include "bars.hpp"
#include "channel_dialogs.hpp"
#include "channel_list.hpp"
#include "channel_view.hpp"
#include "connect_page.hpp"
#include "notice.hpp"
#include "settings_page.hpp"
#include "vl/ui/text.hpp"

namespace vl::ui {

namespace {

constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

// A panel whose height follows its content (at least 20).
void edge_panel(const char* id, float y, float width, float& height, bool at_top,
                const std::function<void()>& body) {
  ImGui::SetNextWindowPos(ImVec2(0, y));
  // A height of 0 leaves that axis to auto-resize while the width stays fixed.
  ImGui::SetNextWindowSize(ImVec2(width, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, at_top ? 6.0f : 2.0f));
  ImGui::Begin(id, nullptr, kPanelFlags | ImGuiWindowFlags_AlwaysAutoResize);
  // Begin has already read both values, so they are popped here to keep them from reaching windows
  // opened by the body.
  ImGui::PopStyleVar(2);
  body();
  // The caller placed the panel before this measurement, so a change in the foot's height moves it
  // one frame later.
  height = std::max(20.0f, ImGui::GetWindowSize().y);
  ImGui::End();
}

void offline_central(app::ClientApp& app, TextFields& fields) {
  if (app.settings_open) {
    draw::settings_header(app);
    space(8);
    ImGui::Separator();
    space(10);
    // The central window has scrolling switched off. This child takes the remaining space and
    // scrolls by itself, so the header above it stays in place.
    ImGui::BeginChild("settings-scroll", ImVec2(0, 0), false);
    draw::settings_page(app);
    ImGui::EndChild();
  } else {
    draw::connect_panel(app, fields);
  }
}

void notice_container(app::ClientApp& app, PanelState& panels) {
  // The caller must have checked that app.notice holds a value.
  const app::Notice notice = *app.notice;  // this frame's copy
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The dim layer takes the pointer, so nothing under the notice can be clicked.
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, app::kNoticeDimAlpha));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##notice-dim", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing);
  // The layer is raised first and the box after it, which leaves the box on top. Swapping the two
  // would put the box under the layer.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::End();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();

  const ImVec2 centre = vp->GetCenter();
  // The height comes from the previous frame. Zero means not yet measured and is passed on as
  // nullopt.
  const app::NoticePlacement at = app::notice_placement(
      centre.x, centre.y,
      panels.layout.notice_height > 0.0f ? std::optional<float>(panels.layout.notice_height)
                                         : std::nullopt);
  // The box's corner stands where the placement says; the style's fill is made opaque (the dark
  // theme's window fill lets the dimmed panels show through).
  ImGui::SetNextWindowPos(ImVec2(at.x, at.y));
  ImVec4 fill = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  fill.w = 1.0f;
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18.0f, 16.0f));
  ImGui::Begin("##notice", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  const bool clicked = draw::notice_modal(notice, panels.notice, vp->Size.y);
  panels.layout.notice_height = ImGui::GetWindowSize().y;
  ImGui::End();
  // The click is handled after End, once the notice is drawn and the window stack is balanced
  // again.
  if (clicked) app::notice_button_clicked(app);
}

}  // namespace

void draw_frame(app::ClientApp& app, PanelState& panels, const app::FrameInput& input) {
  FrameLayout& layout = panels.layout;
  // The notice takes the keyboard: no field under it keeps typing, no panel item is activated.
  if (app.notice) {
    // ImGui remembers windows from earlier frames, so this finds the box once any notice has been
    // shown. Before that there is nothing to focus, and a field being typed in is released
    // instead.
    if (ImGuiWindow* box = ImGui::FindWindowByName("##notice")) {
      ImGui::FocusWindow(box);
    } else if (ImGui::GetIO().WantTextInput) {
      ImGui::ClearActiveID();
    }
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const float width = vp->Size.x;
  const float height = vp->Size.y;

  edge_panel("header", 0.0f, width, layout.top, true, [&] { draw::top_bar(app); });
  // The position uses the height stored by the last frame: in a window 600 high with a stored 40,
  // the panel starts at 560.
  edge_panel("profile", height - layout.bottom, width, layout.bottom, false,
             [&] { draw::bottom_bar(app); });

  const float top = layout.top;
  // With a window 600 high, a header of 40 and a foot of 30, the middle gets 530. A window too low
  // for both gives 0, not a negative size.
  const float middle = std::max(0.0f, height - layout.top - layout.bottom);
  float left = 0.0f;
  // Read once, so the side panel and the central window agree on the page even if a click in
  // between changes the state.
  const app::CentralPage page = app::central_page(app);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  if (page == app::CentralPage::Connected) {
    // The side panel: resizable from its right edge, at least 170 wide, at most the window.
    const float max_side = std::max(170.0f, width - 60.0f);
    layout.side = std::clamp(layout.side, 170.0f, max_side);
    ImGui::SetNextWindowPos(ImVec2(0, top));
    ImGui::SetNextWindowSize(ImVec2(layout.side, middle));
    // Equal minimum and maximum heights lock the vertical axis, so a drag can change only the
    // width.
    ImGui::SetNextWindowSizeConstraints(ImVec2(170.0f, middle), ImVec2(max_side, middle));
    ImGui::Begin(
        "channels", nullptr,
        (kPanelFlags & ~ImGuiWindowFlags_NoScrollbar & ~ImGuiWindowFlags_NoScrollWithMouse));
    draw::side_panel(app, panels.side_members);
    // Begin has applied any drag by now. Without this read-back the next frame would set the old
    // width again, and the central window would not meet the dragged edge.
    layout.side = ImGui::GetWindowSize().x;
    ImGui::End();
    left = layout.side;
  }
  ImGui::SetNextWindowPos(ImVec2(left, top));
  ImGui::SetNextWindowSize(ImVec2(width - left, middle));
  ImGui::Begin("central", nullptr, kPanelFlags | ImGuiWindowFlags_NoResize);
  if (page == app::CentralPage::Connected) {
    draw::channel_view(app, panels.channel_view, panels.fields, input);
  } else {
    offline_central(app, panels.fields);
  }
  ImGui::End();
  ImGui::PopStyleVar();

  if (app.notice) {
    notice_container(app, panels);
  } else {
    // Forgets the old height, so the next notice is not placed by the size of the previous one.
    layout.notice_height = 0.0f;
  }
  if (app.channel_dialog) draw::channel_dialog(app, panels.fields);
  if (app.delete_prompt) draw::delete_prompt(app);
}

}  // namespace vl::ui
