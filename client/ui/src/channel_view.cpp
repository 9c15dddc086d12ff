// Only the rows in sight are laid out and drawn: the heights and tops of the others are kept from
// frame to frame and follow the store's changes, so a channel with a hundred thousand messages,
// or a reply chain tens of thousands deep, costs what the screen shows.
#include "channel_view.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "composer.hpp"
#include "draw.hpp"
#include "vl/app/channel_view.hpp"
#include "vl/app/members.hpp"

namespace vl::ui::draw {

namespace cv = app::channel_view;

namespace {

constexpr float kPadX = 6.0f;
constexpr float kPadY = 4.0f;

TextStyle body_style(const cv::MessageRow& r) {
  if (r.deleted) return {.style = FontStyle::Italic, .weak = true};
  return {.size = 13.5f};
}

// What a row takes on screen when drawn at `width` (the same arithmetic as `message_row`).
float measure(const cv::MessageRow& r, float width) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float box_w = std::max(1.0f, width - static_cast<float>(r.indent));
  const float header_h = std::max(font(FontStyle::Strong, 13.0f)->FontSize,
                                  r.show_actions() ? ImGui::GetFrameHeight() : 0.0f);
  ImFont* f = font(body_style(r).style, body_style(r).size);
  const float body_h = wrapped_height(r.body, f, std::max(1.0f, box_w - 2.0f * kPadX));
  return kPadY + header_h + st.ItemSpacing.y + std::max(body_h, f->FontSize) + kPadY +
         st.ItemSpacing.y;
}

void update_layout(HistoryLayout& l, app::ClientApp& app, std::uint8_t channel_id,
                   const cv::History& h, float width, float origin) {
  const std::vector<app::RowChange> changes = cv::take_row_changes(app, channel_id);
  bool fresh = l.store != h.store || l.width != width || l.me != app.my_user_id;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t dirty = l.origin != origin ? 0 : kNone;  // the first row whose top is stale
  std::vector<std::uint64_t> changed;
  for (const app::RowChange& c : changes) {
    if (fresh) break;
    switch (c.kind) {
      case app::RowChange::Kind::Rebuilt:
        fresh = true;
        break;
      case app::RowChange::Kind::Inserted:
        if (c.pos > l.heights.size()) {
          fresh = true;
          break;
        }
        l.heights.insert(l.heights.begin() + static_cast<std::ptrdiff_t>(c.pos), c.count, -1.0f);
        dirty = std::min(dirty, c.pos);
        break;
      case app::RowChange::Kind::Removed:
        if (c.pos + c.count > l.heights.size()) {
          fresh = true;
          break;
        }
        l.heights.erase(l.heights.begin() + static_cast<std::ptrdiff_t>(c.pos),
                        l.heights.begin() + static_cast<std::ptrdiff_t>(c.pos + c.count));
        dirty = std::min(dirty, c.pos);
        break;
      case app::RowChange::Kind::Changed:
        changed.push_back(c.id);
        break;
    }
  }
  if (fresh || l.heights.size() != h.row_count) {
    l.store = h.store;
    l.width = width;
    l.me = app.my_user_id;
    l.heights.assign(h.row_count, -1.0f);
    changed.clear();
    dirty = 0;
  }
  for (const std::size_t i : cv::rows_showing(app, channel_id, std::move(changed))) {
    l.heights[i] = -1.0f;
    dirty = std::min(dirty, i);
  }
  l.origin = origin;
  if (dirty == kNone) return;
  l.tops.resize(h.row_count + 1);
  if (dirty == 0) l.tops[0] = origin;
  for (std::size_t i = dirty; i < h.row_count; ++i) {
    if (l.heights[i] < 0.0f) l.heights[i] = measure(*cv::message_row(app, channel_id, i), width);
    l.tops[i + 1] = l.tops[i] + l.heights[i];
  }
}

void message_row(app::ClientApp& app, std::uint8_t channel_id, const cv::MessageRow& r, float width,
                 float height) {
  ImGui::PushID(static_cast<int>(r.id & 0x7fffffff));
  ImGui::PushID(static_cast<int>(r.id >> 31));
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float box_x = start.x + static_cast<float>(r.indent);
  const float box_w = std::max(1.0f, width - static_cast<float>(r.indent));
  const ImVec2 box_min(box_x, start.y);
  const ImVec2 box_max(box_x + box_w, start.y + height - ImGui::GetStyle().ItemSpacing.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (r.is_target) {
    const ImVec4 sel = ImGui::GetStyleColorVec4(ImGuiCol_TextSelectedBg);
    const app::Rgb fill = cv::target_fill(app::Rgb{
        static_cast<std::uint8_t>(sel.x * 255.0f), static_cast<std::uint8_t>(sel.y * 255.0f),
        static_cast<std::uint8_t>(sel.z * 255.0f), static_cast<std::uint8_t>(sel.w * 255.0f)});
    dl->AddRectFilled(box_min, box_max, colour(fill), ImGui::GetStyle().FrameRounding);
  }
  dl->AddRect(box_min, box_max, ImGui::GetColorU32(ImGuiCol_Border),
              ImGui::GetStyle().FrameRounding);

  // Header: author, "(edited)", and the own message's buttons at the right edge of the box.
  const float header_h = std::max(font(FontStyle::Strong, 13.0f)->FontSize,
                                  r.show_actions() ? ImGui::GetFrameHeight() : 0.0f);
  const TextStyle author{.style = FontStyle::Strong, .size = 13.0f};
  ImGui::SetCursorScreenPos(
      ImVec2(box_x + kPadX, start.y + kPadY + (header_h - text_size("Ag", author).y) * 0.5f));
  ImGui::PushClipRect(box_min, ImVec2(box_max.x - (r.show_actions() ? 70.0f : kPadX), box_max.y),
                      true);
  label(r.author, author);
  if (r.show_edited_mark()) {
    ImGui::SameLine();
    label(cv::kEditedMark, {.size = 10.5f, .weak = true});
  }
  ImGui::PopClipRect();
  if (r.show_actions()) {
    float x = box_max.x - kPadX;
    const auto action = [&](std::string_view text, const char* id, std::string_view hover) {
      const float w = button_width(text);
      x -= w;
      ImGui::SetCursorScreenPos(ImVec2(x, start.y + kPadY));
      const bool clicked = button(text, id);
      hover_text(hover);
      x -= ImGui::GetStyle().ItemSpacing.x;
      return clicked;
    };
    if (action(cv::kDeleteButton, "delete", cv::kDeleteHover))
      cv::delete_message_clicked(app, r.id);
    if (action(cv::kEditButton, "edit", cv::kEditHover))
      cv::edit_message_clicked(app, channel_id, r.id);
  }
  ImGui::SetCursorScreenPos(
      ImVec2(box_x + kPadX, start.y + kPadY + header_h + ImGui::GetStyle().ItemSpacing.y));
  const TextStyle bs = body_style(r);
  const ImU32 body_colour = ImGui::GetColorU32(r.deleted ? ImGuiCol_TextDisabled : ImGuiCol_Text);
  wrapped_text(r.body, font(bs.style, bs.size), std::max(1.0f, box_w - 2.0f * kPadX), body_colour);

  // The box senses clicks: a message that is not deleted becomes the reply target. The box is an
  // item of its own, so the toolkit takes the press for it rather than for the history behind
  // it, whose focus would cancel the composer's request for the keyboard focus. Its buttons,
  // drawn first, keep their clicks.
  ImGui::SetCursorScreenPos(box_min);
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
  const bool clicked = ImGui::InvisibleButton("box", ImVec2(box_w, box_max.y - box_min.y),
                                              ImGuiButtonFlags_PressedOnClick);
  ImGui::PopItemFlag();
  if (clicked && !r.deleted) cv::message_clicked(app, channel_id, r.id);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, height - ImGui::GetStyle().ItemSpacing.y));
  ImGui::PopID();
  ImGui::PopID();
}

// The row that shows the anchor message now; none when it is no longer shown.
std::optional<std::size_t> anchor_row(const HistoryLayout& l, const app::ClientApp& app,
                                      std::uint8_t channel_id, std::size_t row_count) {
  if (!l.anchor) return std::nullopt;
  if (l.anchor_row < row_count) {
    const auto row = cv::message_row(app, channel_id, l.anchor_row);
    if (row && row->id == *l.anchor) return l.anchor_row;
  }
  const auto found = cv::rows_showing(app, channel_id, {*l.anchor});
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Returns whether the view was moved to keep the reader's place.
bool message_history(HistoryLayout& layout, app::ClientApp& app, std::uint8_t channel_id) {
  const cv::History h = cv::history(app, channel_id);
  if (h.empty) {
    weak_italic(cv::kNoMessages);
    layout.anchor.reset();
    return false;
  }
  if (h.load_older) {
    if (button(cv::kLoadOlderButton, "load-older")) cv::load_older_clicked(app, channel_id);
    space(4);
  }
  const float width = ImGui::GetContentRegionAvail().x;
  update_layout(layout, app, channel_id, h, width, ImGui::GetCursorPosY());
  const std::vector<float>& tops = layout.tops;
  // Rows merged above the message being read push it down: the view follows it, in this frame
  // already (the rows below are placed from the scroll position as it is now).
  bool moved = false;
  if (const auto row = anchor_row(layout, app, channel_id, h.row_count)) {
    const float shift = tops[*row] - layout.anchor_top;
    if (std::abs(shift) > 0.5f) {
      // Moved in this frame: the rows below are placed from the window's scroll, and the content
      // start moves with it so the window measures its content as it is.
      ImGuiWindow* window = ImGui::GetCurrentWindow();
      window->Scroll.y += shift;
      window->DC.CursorStartPos.y -= shift;
      ImGui::SetScrollY(window->Scroll.y);
      moved = true;
    }
  }
  const float view_top = ImGui::GetScrollY();
  const float view_bottom = view_top + ImGui::GetWindowHeight();
  // The first row whose bottom reaches the top of the view, then rows while they start in it.
  auto i = static_cast<std::size_t>(std::lower_bound(tops.begin() + 1, tops.end(), view_top) -
                                    (tops.begin() + 1));
  layout.anchor.reset();
  for (; i < h.row_count && tops[i] <= view_bottom; ++i) {
    const auto row = cv::message_row(app, channel_id, i);
    if (!row) break;
    if (!layout.anchor) {
      layout.anchor = row->id;
      layout.anchor_row = i;
      layout.anchor_top = tops[i];
    }
    ImGui::SetCursorPosY(tops[i]);
    message_row(app, channel_id, *row, width, layout.heights[i]);
  }
  ImGui::SetCursorPosY(tops[h.row_count]);
  ImGui::Dummy(ImVec2(0, 0));
  return moved;
}

// The members of the user's voice channel: lines are built and drawn while they start in sight
// (the view does not scroll); the rest only take their place.
void voice_member_rows(app::ClientApp& app, const app::MemberLines& lines) {
  const float bottom = ImGui::GetWindowDrawList()->GetClipRectMax().y;
  const float y0 = ImGui::GetCursorScreenPos().y;
  float pitch = 0.0f;
  std::size_t i = 0;
  for (; i < lines.size() && (i < 2 || ImGui::GetCursorScreenPos().y < bottom); ++i) {
    const app::MemberEntry m = lines.entry(app, i);
    paint_status_dot(m.presence, m.speaking);
    ImGui::SameLine();
    label(app::member_label(m));
    if (i == 0) pitch = ImGui::GetCursorScreenPos().y - y0;
  }
  if (i < lines.size()) {
    // Where the last line would have left the cursor.
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x,
                                     y0 + static_cast<float>(lines.size()) * pitch - spacing));
    ImGui::Dummy(ImVec2(0, 0));
  }
}

void voice_view(app::ClientApp& app, app::MemberLines& members, const cv::View& v) {
  heading(v.heading);
  space(6);
  if (v.in_channel) {
    strong(cv::kInChannel);
    members.update(app);
    if (members.size() == 0) {
      weak_italic(cv::kNobodyHere);
    }
    voice_member_rows(app, members);
  } else {
    ImGui::AlignTextToFramePadding();
    label(cv::kNotInVoice);
    ImGui::SameLine();
    if (button(cv::kJoinButton, "join")) cv::join_clicked(app, v.channel_id);
  }
}

void text_view(app::ClientApp& app, HistoryLayout& layout, TextFields& fields, const cv::View& v,
               const app::FrameInput& input) {
  heading(v.heading);
  ImGui::Separator();
  // The composer strip takes its height at the bottom first: at least its minimum, more when its
  // content needed more in the last frame.
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID strip_key = ImGui::GetID(v.composer_id.c_str());
  const float strip_h = std::max(v.composer_min_height, st->GetFloat(strip_key, 0.0f));
  ImGui::BeginChild("history", ImVec2(0, -strip_h), false);
  // Sticks to the newest message while scrolled to the end, once rows added above are followed.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
  const bool kept_place = message_history(layout, app, v.channel_id);
  if (at_end && !kept_place) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  ImGui::Separator();
  ImGui::BeginChild(v.composer_id.c_str(), ImVec2(0, 0), false, ImGuiWindowFlags_NoScrollbar);
  const float top = ImGui::GetCursorPosY();
  composer(app, fields, v.channel_id, input);
  st->SetFloat(strip_key,
               ImGui::GetCursorPosY() - top + ImGui::GetStyle().ItemSpacing.y * 2.0f + 2.0f);
  ImGui::EndChild();
}

}  // namespace

void channel_view(app::ClientApp& app, ChannelViewState& state, TextFields& fields,
                  const app::FrameInput& input) {
  const cv::View v = cv::view_rows(app);
  switch (v.kind) {
    case cv::Kind::NoSelection: {
      space(40);
      const float w = text_size(cv::kNoChannelHint, {.style = FontStyle::Italic}).x;
      ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) * 0.5f) +
                           ImGui::GetCursorPosX());
      weak_italic(cv::kNoChannelHint);
      return;
    }
    case cv::Kind::Unknown:
      weak(cv::kUnknownChannel);
      return;
    case cv::Kind::Voice:
      voice_view(app, state.members, v);
      return;
    case cv::Kind::Text:
      text_view(app, state.history, fields, v, input);
      return;
  }
}

}  // namespace vl::ui::draw
