#include "vl/ui/toolkit_input.hpp"

#include <SDL.h>

namespace vl::ui {

namespace {

// The keys ImGui's keyboard navigation moves with; a repeat of one moves again.
ImGuiNavInput nav_move_of(int scancode) {
  switch (scancode) {
    case SDL_SCANCODE_LEFT:
      return ImGuiNavInput_KeyLeft_;
    case SDL_SCANCODE_RIGHT:
      return ImGuiNavInput_KeyRight_;
    case SDL_SCANCODE_UP:
      return ImGuiNavInput_KeyUp_;
    case SDL_SCANCODE_DOWN:
      return ImGuiNavInput_KeyDown_;
    default:
      return ImGuiNavInput_COUNT;
  }
}

void give(ImGuiIO& io, const KeyChange& k) {
  if (k.scancode < 0 || k.scancode >= IM_ARRAYSIZE(io.KeysDown)) return;
  if (k.repeat && io.KeysDown[k.scancode]) {
    // NewFrame counts a key whose time down is below zero as pressed in this frame.
    io.KeysDownDuration[k.scancode] = -1.0f;
    if (const ImGuiNavInput nav = nav_move_of(k.scancode); nav != ImGuiNavInput_COUNT)
      io.NavInputsDownDuration[nav] = -1.0f;
  }
  io.KeysDown[k.scancode] = k.pressed;
  io.KeyShift = (k.mods & KMOD_SHIFT) != 0;
  io.KeyCtrl = (k.mods & KMOD_CTRL) != 0;
  io.KeyAlt = (k.mods & KMOD_ALT) != 0;
  io.KeySuper = (k.mods & KMOD_GUI) != 0;
}

}  // namespace

void ToolkitKeys::feed(const std::vector<SdlInputEvent>& events) {
  ImGuiIO& io = ImGui::GetIO();
  for (const KeyChange& k : latch_.begin_frame()) {
    if (latch_.admit(k)) give(io, k);
  }
  for (const SdlInputEvent& e : events) {
    if (e.kind == SdlInputKind::Text) {
      io.AddInputCharactersUTF8(e.text.c_str());
    } else if (e.kind == SdlInputKind::Key) {
      const KeyChange k{e.scancode, e.pressed, e.repeat, e.mods};
      if (latch_.admit(k)) give(io, k);
    }
  }
}

void no_toolkit_key_repeat(ImGuiIO& io) {
  // Held longer than this, ImGui would repeat by itself.
  io.KeyRepeatDelay = 1.0e9f;
}

void map_keys_as_sdl(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
  io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
  io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
  io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
  io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
  io.KeyMap[ImGuiKey_PageUp] = SDL_SCANCODE_PAGEUP;
  io.KeyMap[ImGuiKey_PageDown] = SDL_SCANCODE_PAGEDOWN;
  io.KeyMap[ImGuiKey_Home] = SDL_SCANCODE_HOME;
  io.KeyMap[ImGuiKey_End] = SDL_SCANCODE_END;
  io.KeyMap[ImGuiKey_Insert] = SDL_SCANCODE_INSERT;
  io.KeyMap[ImGuiKey_Delete] = SDL_SCANCODE_DELETE;
  io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
  io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
  io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
  io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
  io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
  io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
  io.KeyMap[ImGuiKey_C] = SDL_SCANCODE_C;
  io.KeyMap[ImGuiKey_V] = SDL_SCANCODE_V;
  io.KeyMap[ImGuiKey_X] = SDL_SCANCODE_X;
  io.KeyMap[ImGuiKey_Y] = SDL_SCANCODE_Y;
  io.KeyMap[ImGuiKey_Z] = SDL_SCANCODE_Z;
}

}  // namespace vl::ui
