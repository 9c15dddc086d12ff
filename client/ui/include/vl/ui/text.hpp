#pragma once
// Drawing text safely. Server and user texts reach ImGui only as plain text (never as a format
// string, never as a widget label, whose "##" would cut them and change the widget's id).

#include <imgui.h>

#include <string>
#include <string_view>

#include "vl/ui/fonts.hpp"

namespace vl::ui {

struct TextStyle {
  FontStyle style = FontStyle::Regular;
  float size = 0.0f;  // 0: the style's body size
  ImU32 colour = 0;   // 0: the style colour (Text, or TextDisabled when weak)
  bool weak = false;  // the dimmed text colour
  bool wrap = false;  // wrap at the content edge (or the pushed wrap position)
};

inline constexpr ImU32 rgb(int r, int g, int b, int a = 255) {
  return IM_COL32(r, g, b, a);
}

// One label; the text is never interpreted.
void label(std::string_view text, const TextStyle& style = {});
inline void strong(std::string_view text, float size = 0.0f) {
  label(text, {.style = FontStyle::Strong, .size = size});
}
inline void weak(std::string_view text, float size = 0.0f) {
  label(text, {.size = size, .weak = true});
}
inline void weak_italic(std::string_view text) {
  label(text, {.style = FontStyle::Italic, .weak = true});
}
inline void heading(std::string_view text) {
  label(text, {.style = FontStyle::Strong, .size = kHeadingSize});
}
inline void small_weak(std::string_view text) {
  label(text, {.size = kSmallSize, .weak = true});
}

// Wrapped text that only emits the lines in sight: ImGui's own wrapping emits every glyph above
// the visible area too, and a 64 KiB message would overflow a draw list. `wrap_width` in
// pixels from the cursor. `wrapped_height` gives the height `wrapped_text` takes.
void wrapped_text(std::string_view text, ImFont* font, float wrap_width, ImU32 colour);
float wrapped_height(std::string_view text, ImFont* font, float wrap_width);
// The same text painted at `pos` of the current window without taking layout space (over a
// widget).
void paint_wrapped(ImVec2 pos, std::string_view text, ImFont* font, float wrap_width, ImU32 colour);

// Size of `text` as `label` would draw it (unwrapped).
ImVec2 text_size(std::string_view text, const TextStyle& style = {});

// A button showing `text` with a stable `id` of its own (the text is not part of the id).
// `size` 0 fits the text. Returns true when clicked.
bool button(std::string_view text, const char* id, const TextStyle& style = {}, ImVec2 size = {});
// The width `button` takes for `text`.
float button_width(std::string_view text, const TextStyle& style = {});

// Hover text for the last item (only while it is hovered).
void hover_text(std::string_view text);

// Vertical and horizontal fixed spaces.
void space(float height);
void hspace(float width);

}  // namespace vl::ui
