// The central view while connected: a hint, an unknown channel, a voice channel with its
// members or the join row, or a text channel's history above its composer strip.
//
// Only the rows in sight are laid out: the others take their cached heights, so a channel with
// thousands of messages, or a reply chain tens of thousands deep, costs what the screen shows.
#include "vl/app/channel_view.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "draw.hpp"

namespace vl::ui::draw {

namespace cv = app::channel_view;

namespace {

constexpr float kPadX = 6.0f;
constexpr float kPadY = 4.0f;

// Heights of the message rows, by message id, valid for one width and one content.
struct CachedRow {
  float width = 0.0f;
  std::size_t body_size = 0;
  std::size_t body_hash = 0;
  std::uint8_t flags = 0;
  float height = 0.0f;
};

struct HistoryCache {
  std::uint8_t channel = 0;
  std::unordered_map<std::uint64_t, CachedRow> rows;
};
HistoryCache g_cache;

std::uint8_t row_flags(const cv::MessageRow& r) {
  return static_cast<std::uint8_t>((r.edited ? 1 : 0) | (r.deleted ? 2 : 0) | (r.is_own ? 4 : 0) |
                                   (r.is_target ? 8 : 0));
}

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

float row_height(const cv::MessageRow& r, float width) {
  const std::size_t hash = std::hash<std::string_view>{}(r.body);
  CachedRow& c = g_cache.rows[r.id];
  const std::uint8_t flags = row_flags(r);
  if (c.width != width || c.body_size != r.body.size() || c.body_hash != hash || c.flags != flags) {
    c = {width, r.body.size(), hash, flags, measure(r, width)};
  }
  return c.height;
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
  bool on_button = false;
  if (r.show_actions()) {
    float x = box_max.x - kPadX;
    const auto action = [&](std::string_view text, const char* id, std::string_view hover) {
      const float w = button_width(text);
      x -= w;
      ImGui::SetCursorScreenPos(ImVec2(x, start.y + kPadY));
      const bool clicked = button(text, id);
      on_button |= ImGui::IsItemHovered();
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

  // The box senses clicks: a message that is not deleted becomes the reply target.
  if (!on_button && ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(box_min, box_max) &&
      ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !r.deleted) {
    cv::message_clicked(app, channel_id, r.id);
  }
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, height - ImGui::GetStyle().ItemSpacing.y));
  ImGui::PopID();
  ImGui::PopID();
}

void message_history(app::ClientApp& app, std::uint8_t channel_id) {
  if (g_cache.channel != channel_id) {
    g_cache.channel = channel_id;
    g_cache.rows.clear();
  }
  const cv::History h = cv::history(app, channel_id);
  if (h.empty) {
    weak_italic(cv::kNoMessages);
    return;
  }
  if (h.load_older) {
    if (button(cv::kLoadOlderButton, "load-older")) cv::load_older_clicked(app, channel_id);
    space(4);
  }
  const float width = ImGui::GetContentRegionAvail().x;
  const float view_top = ImGui::GetScrollY();
  const float view_bottom = view_top + ImGui::GetWindowHeight();
  const float origin = ImGui::GetCursorPosY();
  float y = origin;
  for (std::size_t i = 0; i < h.row_count; ++i) {
    const auto row = cv::message_row(app, channel_id, i);
    if (!row) break;
    const float rh = row_height(*row, width);
    if (y + rh >= view_top && y <= view_bottom) {
      ImGui::SetCursorPosY(y);
      message_row(app, channel_id, *row, width, rh);
    }
    y += rh;
  }
  ImGui::SetCursorPosY(y);
  ImGui::Dummy(ImVec2(0, 0));
}

void voice_view(app::ClientApp& app, const cv::View& v) {
  heading(v.heading);
  space(6);
  if (v.in_channel) {
    strong(cv::kInChannel);
    if (v.members.empty()) {
      weak_italic(cv::kNobodyHere);
    }
    for (const auto& m : v.members) {
      paint_status_dot(m.presence, m.speaking);
      ImGui::SameLine();
      label(app::member_label(m));
    }
  } else {
    ImGui::AlignTextToFramePadding();
    label(cv::kNotInVoice);
    ImGui::SameLine();
    if (button(cv::kJoinButton, "join")) cv::join_clicked(app, v.channel_id);
  }
}

void text_view(app::ClientApp& app, const cv::View& v, const app::FrameInput& input) {
  heading(v.heading);
  ImGui::Separator();
  // The composer strip takes its height at the bottom first: at least its minimum, more when its
  // content needed more in the last frame.
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID strip_key = ImGui::GetID(v.composer_id.c_str());
  const float strip_h = std::max(v.composer_min_height, st->GetFloat(strip_key, 0.0f));
  ImGui::BeginChild("history", ImVec2(0, -strip_h), false);
  // Sticks to the newest message while scrolled to the end.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
  message_history(app, v.channel_id);
  if (at_end) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  ImGui::Separator();
  ImGui::BeginChild(v.composer_id.c_str(), ImVec2(0, 0), false, ImGuiWindowFlags_NoScrollbar);
  const float top = ImGui::GetCursorPosY();
  composer(app, v.channel_id, input);
  st->SetFloat(strip_key,
               ImGui::GetCursorPosY() - top + ImGui::GetStyle().ItemSpacing.y * 2.0f + 2.0f);
  ImGui::EndChild();
}

}  // namespace

void channel_view(app::ClientApp& app, const app::FrameInput& input) {
  const cv::View v = cv::view(app);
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
      voice_view(app, v);
      return;
    case cv::Kind::Text:
      text_view(app, v, input);
      return;
  }
}

}  // namespace vl::ui::draw
