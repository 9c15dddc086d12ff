#pragma once
// The panels of the window, one drawing file each. They only draw the model and call its actions.

#include <imgui.h>

#include "vl/app/client_app.hpp"
#include "vl/app/members.hpp"
#include "vl/app/notice.hpp"
#include "vl/ui/text.hpp"

namespace vl::ui::draw {

inline ImU32 colour(app::Rgb c) {
  return IM_COL32(c.r, c.g, c.b, c.a);
}

// The presence dot: a 16 × 16 cell, a circle of radius 6, filled while speaking.
void paint_status_dot(app::Presence presence, bool speaking);

void top_bar(app::ClientApp& app);
void bottom_bar(app::ClientApp& app);
void connect_panel(app::ClientApp& app);
void side_panel(app::ClientApp& app);
void channel_view(app::ClientApp& app, const app::FrameInput& input);
void composer(app::ClientApp& app, std::uint8_t channel_id, const app::FrameInput& input);
void settings_header(app::ClientApp& app);
void settings_page(app::ClientApp& app);
// The member menu's contents; true when it asks to close.
bool user_menu(app::ClientApp& app, std::uint32_t user_id);
void channel_dialog(app::ClientApp& app);
void delete_prompt(app::ClientApp& app);
// The notice's box contents, never taller than the window allows; true when a button was clicked.
bool notice_modal(const app::Notice& notice, float window_height);

// A radio button and a checkbox whose captions are drawn as plain text (device names come from
// the system) and click like the circle or the box. The radio returns true when clicked; the
// checkbox flips `value` and returns true when it changed.
bool radio(std::string_view text, bool active, const char* id);
bool checkbox(std::string_view text, bool& value, const char* id);

// Starts a row laid out from right to left over the rest of the line: `widths` of the items in
// the order they are added (the first ends up right-most); call `next()` before each item.
class RightToLeft {
 public:
  explicit RightToLeft(float right_edge);
  // Places the cursor for an item `width` wide.
  void next(float width);

 private:
  float right_;
  float y_;
};

}  // namespace vl::ui::draw
