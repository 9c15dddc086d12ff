/*
 * Draws the settings page afresh from the model on each frame, and passes every click or slider
 * move to a handler in settings_page of the app. Widgets work on local copies of the settings, so
 * a value lasts only if its handler stores it. Handlers run in the middle of drawing, which means
 * that sections further down already see their effect.
 */
#include "settings_page.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "draw.hpp"
#include "vl/app/settings_page.hpp"

namespace vl::ui::draw {

namespace sp = app::settings_page;

namespace {

void section_break(float before) {
  space(before);
  ImGui::Separator();
  space(8);
}

void mic_level_bar(const app::ClientApp& app) {
  const sp::LevelBar bar = sp::level_bar(app);
  const float w = std::max(120.0f, ImGui::GetContentRegionAvail().x);
  // The corner is read before Dummy moves the cursor. Dummy reserves the space, since shapes added
  // to the draw list take none.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, 16.0f));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + w, p.y + 16.0f), colour(sp::kLevelBarBackground), 4.0f);
  if (bar.fill > 0.0f) {
    // The fill is a fraction of the width: 0.25 of a bar 200 wide paints 50.
    dl->AddRectFilled(p, ImVec2(p.x + bar.fill * w, p.y + 16.0f), colour(bar.fill_colour), 4.0f);
  }
  if (bar.marker) {
    // The marker is a fraction too, and its line stands out 3 above and below the bar.
    const float x = p.x + *bar.marker * w;
    dl->AddLine(ImVec2(x, p.y - 3.0f), ImVec2(x, p.y + 16.0f + 3.0f),
                colour(sp::kLevelMarkerColour), 2.0f);
  }
}

void device_picker(app::ClientApp& app, sp::Direction dir) {
  const sp::DevicePicker picker = sp::device_picker(app, dir);
  // The outer optional tells whether anything was clicked; the inner one is the choice itself,
  // which may be empty. Merging the two would lose a click on an empty choice.
  std::optional<std::optional<std::string>> choice;
  // Both pickers are on the same page and number their rows from 0, so the direction keeps their
  // ids apart.
  ImGui::PushID(static_cast<int>(dir));
  for (std::size_t i = 0; i < picker.options.size(); ++i) {
    const auto& o = picker.options[i];
    ImGui::PushID(static_cast<int>(i));
    if (radio(o.label, o.selected, "device")) choice = o.choice;  // the last click wins
    ImGui::PopID();
    // The hint stands directly under the first option.
    if (i == 0 && picker.no_devices) small_weak(sp::kNoDevices);
  }
  ImGui::PopID();
  // Applied after the loop, when the options are no longer being walked.
  if (choice) sp::device_clicked(app, dir, *choice);
}

}  // namespace

void settings_header(app::ClientApp& app) {
  if (button(sp::kBackButton, "back", {.size = sp::kBackButtonSize})) sp::back_clicked(app);
  // The tooltip belongs to the item drawn last, so this must directly follow the button.
  hover_text(sp::kBackHover);
  ImGui::SameLine(0.0f, 8.0f);
  ImGui::AlignTextToFramePadding();
  label(sp::kTitle, {.style = FontStyle::Strong, .size = sp::kTitleSize});
}

void settings_page(app::ClientApp& app) {
  strong(sp::kStatusHeading);
  for (const auto& o : sp::kPresenceOptions) {
    // The dot sits centred on the radio's line.
    const float y = ImGui::GetCursorPosY();
    // With a frame height of 24, the 16 high dot is moved down by 4.
    ImGui::SetCursorPosY(y + (ImGui::GetFrameHeight() - 16.0f) * 0.5f);
    paint_status_dot(o.presence, false);
    ImGui::SameLine();
    // SameLine keeps the dot's lowered height, so the radio is put back on the original line.
    ImGui::SetCursorPosY(y);
    if (radio(o.label, app.settings.presence_manual == o.presence, o.label.data()))
      sp::presence_clicked(app, o.presence);
  }
  space(6);
  const auto& afk_slider = sp::kAfkSlider;
  // A stored value outside the range is shown at its nearest end, but the setting itself changes
  // only when the slider is moved.
  int afk = static_cast<int>(afk_slider.clamp(app.settings.afk_idle_seconds));
  ImGui::SetNextItemWidth(200.0f);
  if (ImGui::SliderInt("##afk", &afk, static_cast<int>(afk_slider.min),
                       static_cast<int>(afk_slider.max), afk_slider.format,
                       ImGuiSliderFlags_AlwaysClamp)) {
    sp::afk_changed(app, static_cast<std::uint64_t>(afk));
  }
  ImGui::SameLine();
  label(afk_slider.label);
  section_break(12);

  strong(sp::kMicLevelHeading);
  mic_level_bar(app);
  space(8);
  const sp::MicTest test = sp::mic_test(app);
  // The test state is read once, so the button's label, colour and enabled state match within the
  // frame.
  ImGui::BeginDisabled(!test.enabled);
  if (button(test.label, "mic-test", {.colour = colour(test.colour)})) sp::mic_test_clicked(app);
  ImGui::EndDisabled();
  small_weak(test.hint);
  section_break(12);

  strong(sp::kPttModeHeading);
  for (const auto& o : sp::kModeOptions) {
    if (radio(o.label, app.settings.ptt_mode == o.mode, o.label.data()))
      sp::ptt_mode_clicked(app, o.mode);
  }
  // Asked after the mode radios, so a mode just clicked is taken into account.
  if (sp::threshold_shown(app)) {
    space(4);
    float threshold = app.settings.vad_threshold;
    ImGui::SetNextItemWidth(200.0f);
    const auto& slider = sp::kThresholdSlider;
    // NoRoundToFormat keeps the full precision of the value rather than rounding it to the digits
    // displayed.
    if (ImGui::SliderFloat("##threshold", &threshold, slider.min, slider.max, slider.format,
                           ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoRoundToFormat)) {
      sp::threshold_changed(app, threshold);
    }
    ImGui::SameLine();
    label(slider.label);
    small_weak(sp::threshold_hint(app));
  }
  section_break(8);

  strong(sp::kHotkeyHeading);
  // One snapshot decides both the label's style and which of the cancel and rebind buttons
  // appears.
  const sp::KeyLabel key = sp::key_label(app);
  label(sp::kKeyLabel);
  ImGui::SameLine();
  if (key.capturing) {
    label(key.text, {.colour = colour(sp::kCapturingColour)});
  } else {
    label(key.text, {.style = FontStyle::Mono});
  }
  if (const auto warning = sp::hotkey_warning(app)) {
    label(*warning, {.size = kSmallSize, .colour = colour(sp::kHotkeyWarningColour)});
    hover_text(sp::kHotkeyWarningHover);
  }
  if (key.capturing) {
    if (button(sp::kCancelButton, "cancel-capture")) sp::cancel_capture_clicked(app);
  } else {
    if (button(sp::kRebindButton, "rebind")) sp::rebind_clicked(app);
  }
  ImGui::SameLine();
  if (button(sp::kDefaultKeyButton, "default-key")) sp::default_key_clicked(app);
  space(6);
  bool global = app.settings.global_hotkey_enabled;
  if (checkbox(sp::kGlobalHotkeyLabel, global, "global-hotkey")) {
    sp::global_hotkey_changed(app, global);
  }
  hover_text(sp::kGlobalHotkeyHover);
  section_break(12);

  ImGui::AlignTextToFramePadding();
  strong(sp::kInputHeading);
  ImGui::SameLine();
  // Handled before the pickers below fetch their options.
  if (button(sp::kRefreshButton, "refresh")) sp::refresh_clicked(app);
  device_picker(app, sp::Direction::Input);
  space(8);
  strong(sp::kOutputHeading);
  device_picker(app, sp::Direction::Output);
}

}  // namespace vl::ui::draw
