#include "vl/ui/widgets.hpp"

#include <imgui_internal.h>

#include <utility>

namespace vl::ui {

namespace {

struct CallbackData {
  std::string* text;
  const std::string* wanted;  // the program's text, for a reload
  bool reload;
  bool cursor_to_end;  // the field has just taken the focus the program asked for
  bool enter_breaks_line;
};

bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
}

int callback(ImGuiInputTextCallbackData* data) {
  auto* cd = static_cast<CallbackData*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    cd->text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = cd->text->data();
    return 0;
  }
  if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
    // The toolkit types the Enter key as a line break at the cursor.
    return data->EventChar == '\n' && !cd->enter_breaks_line && enter_pressed() ? 1 : 0;
  }
  if (data->EventFlag != ImGuiInputTextFlags_CallbackAlways) return 0;
  if (cd->reload) {
    cd->reload = false;
    const std::string wanted = *cd->wanted;
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, wanted.data(), wanted.data() + wanted.size());
  }
  if (cd->cursor_to_end) {
    cd->cursor_to_end = false;
    data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
  }
  return 0;
}

}  // namespace

void TextFields::focus_next_field() {
  ImGui::SetKeyboardFocusHere();
  focus_asked_ = true;
  focus_frame_ = ImGui::GetFrameCount();
}

bool TextFields::input_text(const char* id, std::string& text, const TextFieldOptions& o) {
  const ImGuiID wid = ImGui::GetID(id);
  last_focused_ = ImGui::GetActiveID() == wid;
  if (std::exchange(focus_asked_, false)) focusing_ = wid;
  CallbackData cd{&text, &agreed_, false, focusing_ == wid, o.enter_breaks_line};
  if (active_ == wid && agreed_ != text) {
    // The program changed the text while the field was being edited.
    cd.reload = true;
    agreed_ = text;
  }
  ImGuiInputTextFlags flags =
      ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackAlways;
  if (o.password) flags |= ImGuiInputTextFlags_Password;
  ImVec2 size(o.width, 0.0f);
  if (o.multiline) {
    flags |= ImGuiInputTextFlags_Multiline;
    flags |= ImGuiInputTextFlags_CallbackCharFilter;
    size.y = o.height > 0.0f
                 ? o.height
                 : ImGui::GetTextLineHeight() * 2.0f + ImGui::GetStyle().FramePadding.y * 2.0f;
    if (size.x == 0.0f) size.x = ImGui::CalcItemWidth();
  } else if (o.width != 0.0f) {
    ImGui::SetNextItemWidth(o.width);
    size.x = 0.0f;
  }
  const bool reloading = cd.reload;
  const bool changed = ImGui::InputTextEx(
      id, o.hint, text.data(), static_cast<int>(text.capacity()) + 1, size, flags, callback, &cd);
  // The focus asked for arrives in the next frame; a field that has not taken it by then has lost
  // the request.
  if (focusing_ == wid && (!cd.cursor_to_end || ImGui::GetFrameCount() > focus_frame_ + 1)) {
    focusing_ = 0;
  }
  if (ImGui::IsItemActive()) {
    active_ = wid;
    agreed_ = text;
  } else if (active_ == wid) {
    active_ = 0;
    agreed_.clear();
  }
  return changed && !reloading;
}

}  // namespace vl::ui
