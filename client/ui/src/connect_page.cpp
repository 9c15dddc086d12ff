/*
 * Lays the page out from top to bottom, once per frame: a line's width is measured, the cursor is
 * moved so that width sits in the middle, then the item is drawn, so the measured style must match
 * the drawn one. Edits go straight into the app's settings and admin token, and the model hears of
 * them before the button's caption and enabled state are read. Clicks become calls on the model;
 * nothing is kept here between frames.
 */
#include "connect_page.hpp"

#include <imgui.h>

#include <algorithm>

#include "draw.hpp"
#include "vl/app/connect_page.hpp"
#include "vl/app/local_server.hpp"
#include "vl/ui/widgets.hpp"

namespace vl::ui::draw {

namespace cp = app::connect_page;

namespace {

constexpr float kFieldWidth = 220.0f;

void centre_next(float width) {
  // With 600 pixels free and a width of 420 the cursor moves right by 90; an item wider than the
  // space starts at the left edge instead of being pushed out past it.
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) * 0.5f));
}

bool connect_form(app::ClientApp& app, TextFields& fields) {
  bool changed = false;
  const float label_w = std::max(
      {text_size(cp::kServerLabel).x, text_size(cp::kNameLabel).x, text_size(cp::kAdminLabel).x});
  // The 8 is the cell padding of 4 pushed below, once on each side of the gap between the columns;
  // change the two together or the form sits off centre.
  const float grid_w = label_w + 8.0f + kFieldWidth;
  centre_next(grid_w);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4.0f, 4.0f));
  if (ImGui::BeginTable("connect-form", 2, ImGuiTableFlags_SizingFixedFit, ImVec2(grid_w, 0))) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_w);
    ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthFixed, kFieldWidth);
    const auto row = [&](std::string_view text, const char* id, std::string& value,
                         const TextFieldOptions& o) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ImGui::AlignTextToFramePadding();
      label(text);
      ImGui::TableSetColumnIndex(1);
      // Accumulates over the rows, so a later untouched field does not hide an edit made in an
      // earlier one.
      changed |= fields.input_text(id, value, o);
    };
    row(cp::kServerLabel, "##server", app.settings.server, {.width = kFieldWidth});
    row(cp::kNameLabel, "##name", app.settings.name, {.width = kFieldWidth});
    // The option takes a C string, so this copy has to live until the row is drawn.
    const std::string hint(cp::kAdminHint);
    row(cp::kAdminLabel, "##admin", app.admin_token,
        {.hint = hint.c_str(), .password = true, .width = kFieldWidth});
    ImGui::EndTable();
  }
  // Outside the `if`, because the push happens even when the table is not begun, while EndTable
  // belongs only to a begun one.
  ImGui::PopStyleVar();
  return changed;
}

constexpr float kHintWidth = 420.0f;
constexpr ImU32 kHostErrorColour = rgb(207, 77, 77);
constexpr ImU32 kRunningColour = rgb(79, 181, 110);

// A centred block of text wrapped at `kHintWidth`.
void centred_wrapped(std::string_view text, const TextStyle& style) {
  // Text 300 wide is centred as 300 on one line; text 700 wide becomes a 420 block that wraps.
  const float w = std::min(kHintWidth, text_size(text, style).x);
  centre_next(w);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
  TextStyle wrapped = style;
  wrapped.wrap = true;
  label(text, wrapped);
  ImGui::PopTextWrapPos();
}

// "Stoppen" and "Mit lokalem Server verbinden" side by side.
void local_server_buttons(bool& stop, bool& connect) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  centre_next(button_width(app::lan::kStopButton) + gap + button_width(app::lan::kConnectButton));
  stop = button(app::lan::kStopButton, "lan-stop");
  ImGui::SameLine();
  connect = button(app::lan::kConnectButton, "lan-connect");
}

void hosting_section(app::ClientApp& app) {
  namespace lan = app::lan;
  if (const auto* running = app.local_server.get()) {
    const std::string line = lan::running_line(app).value_or("");
    centre_next(text_size(line).x);
    label(line, {.colour = kRunningColour});
    centred_wrapped(lan::kRunningHint, {.size = lan::kHintSize, .weak = true});
    space(4);
    const std::uint16_t control_port = running->control_addr.port();  // the stop may end it
    bool stop = false;
    bool connect = false;
    // Both buttons are drawn before either click is acted on, so a stop cannot cut the row short.
    local_server_buttons(stop, connect);
    if (stop) lan::stop_clicked(app);
    if (connect) lan::connect_own_clicked(app, control_port);
    return;
  }
  centred_wrapped(lan::kStoppedHint, {.size = lan::kHintSize, .weak = true});
  space(4);
  centre_next(button_width(lan::kStartButton));
  if (button(lan::kStartButton, "lan-start")) lan::start_clicked(app);
  // Asked after the click is handled, so an error already set by it shows in this same frame.
  if (const auto error = lan::error_line(app)) {
    space(4);
    centred_wrapped(*error, {.size = lan::kHintSize, .colour = kHostErrorColour});
  }
}

}  // namespace

void connect_panel(app::ClientApp& app, TextFields& fields) {
  space(20);
  centre_next(text_size(cp::kHeading, {.style = FontStyle::Strong, .size = kHeadingSize}).x);
  heading(cp::kHeading);
  space(10);
  if (connect_form(app, fields)) cp::form_changed(app);
  space(12);
  const std::string_view text = cp::button_label(app);
  centre_next(button_width(text));
  ImGui::BeginDisabled(!cp::button_enabled(app));
  if (button(text, "connect")) cp::connect_clicked(app);
  ImGui::EndDisabled();
  space(20);
  ImGui::Separator();
  space(8);
  centre_next(text_size(cp::kHostHeading, {.style = FontStyle::Strong}).x);
  strong(cp::kHostHeading);
  space(4);
  hosting_section(app);
}

}  // namespace vl::ui::draw
