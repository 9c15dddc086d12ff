#pragma once
// Widgets over model fields that ImGui does not serve directly.

#include <imgui.h>

#include <string>

namespace vl::ui {

struct TextFieldOptions {
  const char* hint = nullptr;  // shown while the text is empty
  bool password = false;       // masked
  bool multiline = false;
  float width = 0.0f;   // 0: ImGui's default item width; < 0: up to the right edge minus -width
  float height = 0.0f;  // multi-line only; 0: two rows
  // Multi-line only: false when the Enter key in this frame must not break the line (it sends
  // instead); a pasted line break stays.
  bool enter_breaks_line = true;
};

// The text fields of one window. ImGui keeps its own copy while a field is being edited; when
// the program changes the field's text meanwhile (a send empties it, "✎" fills it), the field
// takes the new text instead of writing its old copy back, before the frame's keystrokes, which
// then apply to the new text; its undo starts anew there.
class TextFields {
 public:
  // A text field bound to `text`. `id` must be a fixed label ("##name"), never user text.
  // Returns true when the user changed the text in this frame.
  bool input_text(const char* id, std::string& text, const TextFieldOptions& options = {});
  // Whether the field that `input_text` drew last had the keyboard focus before this frame's
  // input was applied to it.
  bool last_field_was_focused() const { return last_focused_; }
  // The field drawn next takes the keyboard focus (the toolkit hands it over in the next frame)
  // with its cursor at the end of its text, so what is typed next adds to the text.
  void focus_next_field();

 private:
  // The field whose editing state ImGui keeps (the one edited last) and the text it and the
  // program last agreed on. ImGui keeps one such state, so one slot is enough.
  ImGuiID agreed_id_ = 0;
  std::string agreed_;
  bool last_focused_ = false;
  // A focus request: asked for the field drawn next, then held by that field (0: none) until it
  // has taken the focus or the frame after the request's has passed.
  ImGuiID focusing_ = 0;
  bool focus_asked_ = false;
  int focus_frame_ = 0;
};

}  // namespace vl::ui
