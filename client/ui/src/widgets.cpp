#include "vl/ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace vl::ui {

namespace {

// The one field being edited and the text it and the program last agreed on. Only one field
// can be active at a time, so one slot is enough.
struct ActiveField {
  ImGuiID id = 0;
  std::string agreed;
};
ActiveField g_active;
bool g_last_focused = false;

struct CallbackData {
  std::string* text;
  bool reload;
};

int callback(ImGuiInputTextCallbackData* data) {
  auto* cd = static_cast<CallbackData*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    cd->text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = cd->text->data();
    return 0;
  }
  if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways && cd->reload) {
    cd->reload = false;
    const std::string wanted = g_active.agreed;
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, wanted.data(), wanted.data() + wanted.size());
  }
  return 0;
}

}  // namespace

bool input_text(const char* id, std::string& text, const TextFieldOptions& o) {
  const ImGuiID wid = ImGui::GetID(id);
  g_last_focused = ImGui::GetActiveID() == wid;
  CallbackData cd{&text, false};
  if (g_active.id == wid && g_active.agreed != text) {
    // The program changed the text while the field was being edited.
    cd.reload = true;
    g_active.agreed = text;
  }
  ImGuiInputTextFlags flags =
      ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackAlways;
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
  const bool reloading = cd.reload;
  const bool changed = ImGui::InputTextEx(
      id, o.hint, text.data(), static_cast<int>(text.capacity()) + 1, size, flags, callback, &cd);
  if (ImGui::IsItemActive()) {
    g_active.id = wid;
    g_active.agreed = text;
  } else if (g_active.id == wid) {
    g_active.id = 0;
    g_active.agreed.clear();
  }
  return changed && !reloading;
}

bool last_field_was_focused() {
  return g_last_focused;
}

}  // namespace vl::ui
