#pragma once
// What the panels share: colours, the presence dot, captioned radio buttons and checkboxes and
// right-to-left rows. Each panel has a drawing file of its own; they only draw the model and call
// its actions.

#include <imgui.h>

#include <string_view>

#include "vl/app/members.hpp"
#include "vl/app/notice.hpp"
#include "vl/ui/text.hpp"

namespace vl::ui::draw {

inline ImU32 colour(app::Rgb c) {
  return IM_COL32(c.r, c.g, c.b, c.a);
}

// The presence dot: a 16 × 16 cell, a circle of radius 6, filled while speaking.
void paint_status_dot(app::Presence presence, bool speaking);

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
