/*
 * Text and small widgets on top of ImGui, drawn with a TextStyle. Wrapped text has its own line
 * breaker, for_each_line, which both painting and measuring use, so that a height worked out
 * beforehand matches what is painted. Font and colour are pushed through a guard that undoes them
 * at the end of its scope.
 */
#include "vl/ui/text.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>

namespace vl::ui {

namespace {

// Remembers what push_style pushed and pops exactly that on leaving the scope, early returns
// included.
struct Pushed {
  int fonts = 0;
  int colours = 0;
  ~Pushed() {
    if (colours) ImGui::PopStyleColor(colours);
    if (fonts) ImGui::PopFont();
  }
};

void push_style(Pushed& p, const TextStyle& s) {
  // A regular style with size 0 keeps whatever font is current.
  if (s.style != FontStyle::Regular || s.size > 0.0f) {
    ImGui::PushFont(font(s.style, s.size));
    p.fonts = 1;
  }
  // A colour of 0 stands for "not set", and a set colour takes precedence over weak.
  if (s.colour != 0) {
    ImGui::PushStyleColor(ImGuiCol_Text, s.colour);
    p.colours = 1;
  } else if (s.weak) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    p.colours = 1;
  }
}

}  // namespace

namespace {

// Calls `line(begin, end, y)` for each wrapped line of `text`;
// returns the total height. Paragraphs end at line breaks; a line wraps at the last blank that
// fits, or within a word longer than the width.
template <class F>
float for_each_line(std::string_view text, ImFont* f, float wrap_width, F&& line) {
  const float h = f->FontSize;
  const char* s = text.data();
  const char* end = s + text.size();
  float y = 0.0f;
  for (;;) {
    const char* para_end =
        static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
    if (para_end == nullptr) para_end = end;
    const char* p = s;
    // The body runs at least once, so an empty paragraph still takes a line: "ab\n\ncd" gives
    // three lines, and a closing line break adds an empty one.
    do {
      const char* eol = f->CalcWordWrapPositionA(1.0f, p, para_end, wrap_width);
      if (eol <= p) eol = p + 1;  // one glyph wider than the width still takes a line
      if (eol > para_end) eol = para_end;
      line(p, eol, y);
      y += h;
      // Blanks at a wrap are dropped so the next line starts with a word. Those at the start of a
      // paragraph stay, because skipping happens only after a line.
      p = eol;
      while (p < para_end && (*p == ' ' || *p == '\t')) ++p;
    } while (p < para_end);
    if (para_end == end) break;
    s = para_end + 1;
  }
  return y;
}

}  // namespace

namespace {

// Paints the lines of `text` that lie inside the current clip rectangle; returns the text's
// height and, in `width`, the widest line painted.
float paint_lines(ImVec2 pos, std::string_view text, ImFont* f, float wrap_width, ImU32 col,
                  float& width) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec4 clip = dl->GetClipRectMax().y > 0
                          ? ImVec4(dl->GetClipRectMin().x, dl->GetClipRectMin().y,
                                   dl->GetClipRectMax().x, dl->GetClipRectMax().y)
                          : ImVec4(0, 0, 0, 0);
  width = 0.0f;
  // Every line is walked even when hidden, so the height is complete. A width below 1 is raised to
  // 1 here and in wrapped_height alike, or the two would disagree.
  return for_each_line(
      text, f, std::max(1.0f, wrap_width), [&](const char* b, const char* e, float y) {
        const float top = pos.y + y;
        // A line that is partly visible counts: at size 13 with the clip starting at 100, a line
        // at 90 reaches 103 and is painted.
        if (top + f->FontSize >= clip.y && top <= clip.w) {
          dl->AddText(f, f->FontSize, ImVec2(pos.x, top), col, b, e);
          width = std::max(width, f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, b, e).x);
        }
      });
}

}  // namespace

void wrapped_text(std::string_view text, ImFont* f, float wrap_width, ImU32 col) {
  float width = 0.0f;
  const float height = paint_lines(ImGui::GetCursorScreenPos(), text, f, wrap_width, col, width);
  // Painting does not move the cursor, so this reserves the space and gives hover_text an item to
  // test. The width covers painted lines only and is at least 1.
  ImGui::Dummy(ImVec2(std::max(width, 1.0f), height));
}

void paint_wrapped(ImVec2 pos, std::string_view text, ImFont* f, float wrap_width, ImU32 col) {
  float width = 0.0f;
  // Takes no layout space; the caller has to leave room, for which wrapped_height gives the
  // height.
  paint_lines(pos, text, f, wrap_width, col, width);
}

float wrapped_height(std::string_view text, ImFont* f, float wrap_width) {
  return for_each_line(text, f, std::max(1.0f, wrap_width), [](const char*, const char*, float) {});
}

void label(std::string_view text, const TextStyle& style) {
  Pushed p;
  push_style(p, style);
  if (style.wrap) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // The wrap position is relative to the window's content, so it is turned into a screen
    // position: a window at 100 with no scroll and a wrap at 360 ends lines at 460. With none set,
    // lines run to the edge of the work area.
    const float wrap_x =
        w->DC.TextWrapPos > 0.0f ? w->Pos.x - w->Scroll.x + w->DC.TextWrapPos : w->WorkRect.Max.x;
    wrapped_text(text, ImGui::GetFont(), wrap_x - ImGui::GetCursorScreenPos().x,
                 ImGui::GetColorU32(ImGuiCol_Text));
  } else {
    // Takes the text as it is, so a percent sign in it is not read as a format.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
  }
}

ImVec2 text_size(std::string_view text, const TextStyle& style) {
  // Picks the font by the same rule as push_style, so the size matches what label draws on one
  // line.
  ImFont* f = (style.style != FontStyle::Regular || style.size > 0.0f)
                  ? font(style.style, style.size)
                  : ImGui::GetFont();
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

float button_width(std::string_view text, const TextStyle& style) {
  // Must stay equal to the default width in button, since rows are placed by it before the button
  // exists.
  return text_size(text, style).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

bool button(std::string_view text, const char* id, const TextStyle& style, ImVec2 size) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const ImVec2 ts = text_size(text, style);
  const float line_h = ImGui::GetFrameHeight();
  // A caption larger than the usual font makes the button grow: 22 high with padding of 3 gives
  // 28, even if the frame height is 19.
  ImVec2 sz{size.x > 0.0f ? size.x : ts.x + st.FramePadding.x * 2.0f,
            size.y > 0.0f ? size.y : std::max(line_h, ts.y + st.FramePadding.y * 2.0f)};
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::PushID(id);
  // The id comes from the caller and not from the caption, so a changing label does not make it a
  // different button.
  const bool clicked = ImGui::ButtonEx("##b", sz);
  ImGui::PopID();
  // The caption is drawn over the button frame; disabled buttons get the dimmed colour.
  Pushed p;
  push_style(p, style);
  ImU32 col = ImGui::GetColorU32(ImGuiCol_Text);
  const ImVec2 at{pos.x + (sz.x - ts.x) * 0.5f, pos.y + (sz.y - ts.y) * 0.5f};
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, col, text.data(),
                                      text.data() + text.size());
  return clicked;
}

void hover_text(std::string_view text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  // Long tooltips wrap at 30 times the font size, which is 390 at size 13.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void space(float height) {
  // The item spacing that follows every item is part of the gap.
  ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y)));
}
void hspace(float width) {
  ImGui::Dummy(ImVec2(width, 0.0f));
  // Zero spacing makes the next item follow at exactly the given width.
  ImGui::SameLine(0.0f, 0.0f);
}

}  // namespace vl::ui
