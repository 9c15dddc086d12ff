#include "vl/ui/widgets.hpp"

#include <imgui_internal.h>

#include <cstring>
#include <utility>

#include "vl/ui/toolkit_input.hpp"

namespace vl::ui {

namespace {

struct CallbackData {
  std::string* text;
  bool cursor_to_end;  // the field has just taken the focus the program asked for
  bool enter_breaks_line;
};

bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGuiKey_Enter) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter);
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
    if (data->EventChar == '\n' && !cd->enter_breaks_line && enter_pressed()) return 1;
    data->EventChar = typed_character(data->EventChar);
    return 0;
  }
  if (data->EventFlag != ImGuiInputTextFlags_CallbackAlways) return 0;
  if (cd->cursor_to_end) {
    cd->cursor_to_end = false;
    data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
  }
  return 0;
}

// Gives the field being edited the program's text before the frame's keys and characters reach
// it, so they apply to that text in the order they came. The cursor goes to the end of it, and
// the undo record starts anew: what it held described the text that is gone.
void take_program_text(ImGuiInputTextState& state, const std::string& text) {
  state.TextW.resize(static_cast<int>(text.size()) + 1);  // no more characters than bytes
  const char* end = nullptr;
  state.CurLenW = ImTextStrFromUtf8(state.TextW.Data, state.TextW.Size, text.data(),
                                    text.data() + text.size(), &end);
  state.CurLenA = static_cast<int>(end - text.data());
  state.TextA.resize(state.CurLenA + 1);
  std::memcpy(state.TextA.Data, text.data(), static_cast<std::size_t>(state.CurLenA));
  state.TextA[state.CurLenA] = 0;
  state.TextAIsValid = true;
  // Escape goes back to the text the field was given, not to an older one.
  state.InitialTextA = state.TextA;
  state.Stb.cursor = state.Stb.select_start = state.Stb.select_end = state.CurLenW;
  state.Stb.has_preferred_x = 0;
  state.CursorFollow = true;  // the field scrolls to show the cursor
  ImStb::StbUndoState& undo = state.Stb.undostate;
  undo.undo_point = 0;
  undo.undo_char_point = 0;
  undo.redo_point = IMSTB_TEXTEDIT_UNDOSTATECOUNT;
  undo.redo_char_point = IMSTB_TEXTEDIT_UNDOCHARCOUNT;
  state.CursorAnimReset();
}

}  // namespace

void TextFields::focus_next_field() {
  focus_asked_ = true;
  focus_frame_ = ImGui::GetFrameCount();
}

bool TextFields::input_text(const char* id, std::string& text, const TextFieldOptions& o) {
  const ImGuiID wid = ImGui::GetID(id);
  last_focused_ = ImGui::GetActiveID() == wid;
  if (std::exchange(focus_asked_, false)) focusing_ = wid;
  if (focusing_ == wid && !last_focused_) {
    // The field takes the focus in this frame, as keyboard navigation would give it; ImGui's
    // own request (SetKeyboardFocusHere) lands a frame later, and not while a button is held on
    // the message that was clicked.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    g.NavActivateId = wid;
    g.NavActivateFlags = ImGuiActivateFlags_PreferInput | ImGuiActivateFlags_TryToPreserveState;
  }
  CallbackData cd{&text, focusing_ == wid, o.enter_breaks_line};
  // The program changed the text since the field last had it. ImGui keeps the state of the field
  // edited last (its text, cursor and undo record) also after the field let go, and takes it up
  // again when the field is edited next.
  if (agreed_id_ == wid && agreed_ != text) {
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(wid)) take_program_text(*state, text);
  }
  // A tab is text like any other character; every field keeps what the user typed.
  ImGuiInputTextFlags flags =
      ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackAlways |
      ImGuiInputTextFlags_CallbackCharFilter | ImGuiInputTextFlags_AllowTabInput;
  if (o.password) flags |= ImGuiInputTextFlags_Password;
  ImVec2 size(o.width, 0.0f);
  if (o.multiline) {
    flags |= ImGuiInputTextFlags_Multiline;
    size.y = o.height > 0.0f
                 ? o.height
                 : ImGui::GetTextLineHeight() * 2.0f + ImGui::GetStyle().FramePadding.y * 2.0f;
    if (size.x == 0.0f) size.x = ImGui::CalcItemWidth();
  } else if (o.width != 0.0f) {
    ImGui::SetNextItemWidth(o.width);
    size.x = 0.0f;
  }
  const bool changed = ImGui::InputTextEx(
      id, o.hint, text.data(), static_cast<int>(text.capacity()) + 1, size, flags, callback, &cd);
  // The focus asked for arrives in the next frame; a field that has not taken it by then has lost
  // the request.
  if (focusing_ == wid && (!cd.cursor_to_end || ImGui::GetFrameCount() > focus_frame_ + 1)) {
    focusing_ = 0;
  }
  if (ImGui::GetInputTextState(wid) != nullptr) {
    agreed_id_ = wid;
    agreed_ = text;
  } else if (agreed_id_ == wid) {
    agreed_id_ = 0;
    agreed_.clear();
  }
  return changed;
}

}  // namespace vl::ui
