#pragma once
// Widgets over model fields that ImGui 1.86 does not serve directly.

#include <string>

namespace vl::ui {

struct TextFieldOptions {
  const char* hint = nullptr;  // shown while the text is empty
  bool password = false;       // masked
  bool multiline = false;
  float width = 0.0f;   // 0: ImGui's default item width; < 0: up to the right edge minus -width
  float height = 0.0f;  // multi-line only; 0: two rows
};

// A text field bound to `text`. ImGui keeps its own copy while a field is being edited; when the
// program changes `text` meanwhile (a send empties it, "✎" fills it), the field takes the new
// text instead of writing its old copy back. `id` must be a fixed label ("##name"), never user
// text. Returns true when the user changed the text in this frame.
bool input_text(const char* id, std::string& text, const TextFieldOptions& options = {});

// Whether the text field that `input_text` drew last had the keyboard focus before this frame's
// input was applied to it.
bool last_field_was_focused();

}  // namespace vl::ui
