/*
 * Draws two modal-like windows straight from state held in the app object, and turns their buttons
 * into one action per frame. Each function centres its window, draws the content, notes which
 * button was pressed and hands that action over after the window is closed, passing None when
 * nothing was pressed. Both dereference their app state without a test, so the caller must draw
 * them only while that state is present.
 */
#include "channel_dialogs.hpp"

#include <imgui.h>

#include <string>

#include "draw.hpp"
#include "vl/app/channel_dialogs.hpp"
#include "vl/ui/widgets.hpp"

namespace vl::ui::draw {

namespace cd = app::channel_dialogs;

namespace {

constexpr ImGuiWindowFlags kDialogFlags =
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;

// Must come right before Begin. The pivot of 0.5, 0.5 puts the window's middle at the viewport's
// centre, and repeating it every frame keeps it there as auto-resize changes its size.
void centre_next_window() {
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
}

}  // namespace

void channel_dialog(app::ClientApp& app, TextFields& fields) {
  app::ChannelDialog& d = *app.channel_dialog;
  // The titles are fixed texts; the "###" part keeps one window for both.
  const std::string title = std::string(cd::title(d)) + "###channel-dialog";
  centre_next_window();
  cd::DialogAction action = cd::DialogAction::None;
  if (ImGui::Begin(title.c_str(), nullptr, kDialogFlags)) {
    space(4);
    ImGui::AlignTextToFramePadding();
    label(cd::kNameLabel);
    ImGui::SameLine();
    fields.input_text("##channel-name", d.name, {.width = 220.0f});
    space(6);
    strong(cd::kKindLabel);
    if (radio(cd::kVoiceRadio, d.kind == app::ChannelKind::Voice, "voice"))
      d.kind = app::ChannelKind::Voice;
    ImGui::SameLine();
    if (radio(cd::kThreadedRadio, d.kind == app::ChannelKind::Threaded, "threaded")) {
      d.kind = app::ChannelKind::Threaded;
    }
    // The radios above have already written the new kind, so the warning follows a click within
    // the same frame.
    if (cd::kind_warning_shown(d)) {
      space(8);
      // An auto-sized window has no width of its own to wrap at, so the text gets a fixed limit of
      // 320 from the cursor.
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320.0f);
      label(cd::kKindWarning,
            {.size = cd::kWarningSize, .colour = colour(cd::kWarningColour), .wrap = true});
      ImGui::PopTextWrapPos();
    }
    space(10);
    ImGui::Separator();
    space(4);
    const float right = std::max(ImGui::GetWindowContentRegionMax().x, 300.0f);
    const std::string_view confirm = cd::confirm_label(d);
    ImGui::Dummy(ImVec2(0, 0));
    RightToLeft row(right);
    row.next(button_width(confirm));
    // While disabled the button cannot report a press, so Submit is reached only when
    // confirm_enabled holds.
    ImGui::BeginDisabled(!cd::confirm_enabled(d));
    if (button(confirm, "confirm")) action = cd::DialogAction::Submit;
    ImGui::EndDisabled();
    row.next(button_width(cd::kCancelButton));
    if (button(cd::kCancelButton, "cancel")) action = cd::DialogAction::Cancel;
  }
  // End must be called even when Begin returned false, so it stands outside the block.
  ImGui::End();
  // Applied last, because d refers into app and is read until the window is finished.
  cd::apply_dialog(app, action);
}

void delete_prompt(app::ClientApp& app) {
  const app::DeleteChannelPrompt& p = *app.delete_prompt;
  const std::string title = std::string(cd::kDeleteTitle) + "###delete-prompt";
  centre_next_window();
  cd::PromptAction action = cd::PromptAction::None;
  if (ImGui::Begin(title.c_str(), nullptr, kDialogFlags)) {
    space(4);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360.0f);
    label(cd::delete_text(p), {.wrap = true});
    ImGui::PopTextWrapPos();
    space(8);
    ImGui::Separator();
    space(4);
    ImGui::Dummy(ImVec2(0, 0));
    // The floor of 360 matches the wrap limit above, so the buttons do not depend on a narrower
    // content width.
    RightToLeft row(std::max(ImGui::GetWindowContentRegionMax().x, 360.0f));
    row.next(button_width(cd::kDeleteButton));
    if (button(cd::kDeleteButton, "confirm", {.colour = colour(cd::kDeleteColour)}))
      action = cd::PromptAction::Confirm;
    row.next(button_width(cd::kCancelButton));
    if (button(cd::kCancelButton, "cancel")) action = cd::PromptAction::Cancel;
  }
  ImGui::End();
  cd::apply_prompt(app, action);
}

}  // namespace vl::ui::draw
