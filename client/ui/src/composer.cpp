#include "composer.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "draw.hpp"
#include "vl/app/composer.hpp"
#include "vl/ui/widgets.hpp"

namespace vl::ui::draw {

namespace co = app::composer;

namespace {

// The reply (or edit) bar: the mark, the preview clipped before "✕", and "✕" at the right edge.
void reply_bar(app::ClientApp& app, const co::ReplyBar& bar) {
  const float line_y = ImGui::GetCursorPosY();
  label(bar.mark, {.size = 13.0f});
  ImGui::SameLine();
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float cancel_w = button_width(co::kCancelButton);
  ImGui::PushClipRect(
      ImGui::GetCursorScreenPos(),
      ImVec2(ImGui::GetWindowPos().x + right - cancel_w - 8.0f, ImGui::GetWindowPos().y + 10000.0f),
      true);
  label(bar.text, {.size = 12.5f, .weak = true});
  ImGui::PopClipRect();
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(right - cancel_w, line_y));
  if (button(co::kCancelButton, "cancel-reply")) co::cancel_reply_clicked(app);
  hover_text(bar.cancel_hover);
}

// The first kept body that cannot come back by itself: its line (a click takes it into the
// composer) clipped before "✕", which drops it; with more, their count.
void kept_bar(app::ClientApp& app, const app::KeptChat& kept, std::size_t count) {
  const float line_y = ImGui::GetCursorPosY();
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float discard_w = button_width(app::kDiscardKept);
  std::string text = app::kept_label(kept);
  if (count > 1) text += fmt::format(" (+{})", count - 1);
  const float text_w = std::max(40.0f, right - discard_w - 8.0f - ImGui::GetCursorPosX());
  const TextStyle style{.size = 12.5f, .weak = true};
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushClipRect(at, ImVec2(at.x + text_w, at.y + 10000.0f), true);
  const bool clicked =
      button(text, "take-kept", style, ImVec2(std::min(text_w, button_width(text, style)), 0));
  ImGui::PopClipRect();
  hover_text(app::kTakeKeptHover);
  if (clicked) app::take_kept_clicked(app);
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(right - discard_w, line_y));
  if (button(app::kDiscardKept, "discard-kept")) app::discard_kept_clicked(app);
  hover_text(app::kDiscardKeptHover);
}

}  // namespace

void composer(app::ClientApp& app, TextFields& fields, std::uint8_t channel_id,
              const app::FrameInput& input) {
  space(4);
  if (const auto kept = app::kept_elsewhere(app); !kept.empty()) {
    kept_bar(app, *kept.front(), kept.size());
    space(2);
  }
  if (const auto bar = co::reply_bar(app, channel_id)) {
    reply_bar(app, *bar);
    space(2);
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  const float send_w = button_width(co::kSendButton);
  const float field_w =
      std::max(40.0f, ImGui::GetContentRegionAvail().x - send_w - style.ItemSpacing.x);
  // ImGui draws a hint on one line, cut at the field's edge: the hint is painted here, wrapped
  // inside the field, which is tall enough for all of it.
  ImFont* f = ImGui::GetFont();
  const float hint_w = field_w - style.FramePadding.x * 2.0f;
  const float hint_h = wrapped_height(co::kInputHint, f, hint_w);
  const float field_h =
      std::max(ImGui::GetTextLineHeight() * 2.0f, hint_h) + style.FramePadding.y * 2.0f;
  if (std::exchange(app.focus_composer, false)) fields.focus_next_field();
  // Enter without Shift sends the text as it stands, so it types no line break.
  fields.input_text("##composer", app.composer_text,
                    {.multiline = true,
                     .width = field_w,
                     .height = field_h,
                     .enter_breaks_line = input.shift_held});
  const bool focused = fields.last_field_was_focused();
  if (app.composer_text.empty()) {
    const ImVec2 at = ImGui::GetItemRectMin();
    paint_wrapped(ImVec2(at.x + style.FramePadding.x, at.y + style.FramePadding.y), co::kInputHint,
                  f, hint_w, ImGui::GetColorU32(ImGuiCol_TextDisabled));
  }
  ImGui::SameLine();
  const bool clicked = button(co::kSendButton, "send");
  if (clicked || co::enter_sends(input, focused)) co::send(app, channel_id);
  space(2);
}

}  // namespace vl::ui::draw
