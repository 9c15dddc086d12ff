/*
 * Carries SDL input events into ImGui and hands each one back to the program in the frame in which
 * ImGui consumes it. Events pass through add() into a waiting queue, before_frame() translates
 * them into ImGui's input queue, and taken() returns those that ImGui::NewFrame has since used up.
 * The calls therefore go add(), before_frame(), NewFrame, taken(), and then the widgets. ImGui's
 * event ids tie the two sides together. Private-use characters travel as kStandIn, and
 * typed_character() puts the real ones back while a text field filters its input.
 */
#include "vl/ui/toolkit_input.hpp"

#include <SDL.h>
#include <imgui_internal.h>

#include <algorithm>

namespace vl::ui {

namespace {

// The toolkit's key for an SDL key, by the layout's key as its SDL backend maps it.
ImGuiKey toolkit_key(int keycode) {
  // Keypad keys have cases of their own, so keypad 1 and the 1 of the main row stay distinct keys
  // for ImGui.
  switch (keycode) {
    case SDLK_TAB:
      return ImGuiKey_Tab;
    case SDLK_LEFT:
      return ImGuiKey_LeftArrow;
    case SDLK_RIGHT:
      return ImGuiKey_RightArrow;
    case SDLK_UP:
      return ImGuiKey_UpArrow;
    case SDLK_DOWN:
      return ImGuiKey_DownArrow;
    case SDLK_PAGEUP:
      return ImGuiKey_PageUp;
    case SDLK_PAGEDOWN:
      return ImGuiKey_PageDown;
    case SDLK_HOME:
      return ImGuiKey_Home;
    case SDLK_END:
      return ImGuiKey_End;
    case SDLK_INSERT:
      return ImGuiKey_Insert;
    case SDLK_DELETE:
      return ImGuiKey_Delete;
    case SDLK_BACKSPACE:
      return ImGuiKey_Backspace;
    case SDLK_SPACE:
      return ImGuiKey_Space;
    case SDLK_RETURN:
      return ImGuiKey_Enter;
    case SDLK_ESCAPE:
      return ImGuiKey_Escape;
    case SDLK_QUOTE:
      return ImGuiKey_Apostrophe;
    case SDLK_COMMA:
      return ImGuiKey_Comma;
    case SDLK_MINUS:
      return ImGuiKey_Minus;
    case SDLK_PERIOD:
      return ImGuiKey_Period;
    case SDLK_SLASH:
      return ImGuiKey_Slash;
    case SDLK_SEMICOLON:
      return ImGuiKey_Semicolon;
    case SDLK_EQUALS:
      return ImGuiKey_Equal;
    case SDLK_LEFTBRACKET:
      return ImGuiKey_LeftBracket;
    case SDLK_BACKSLASH:
      return ImGuiKey_Backslash;
    case SDLK_RIGHTBRACKET:
      return ImGuiKey_RightBracket;
    case SDLK_BACKQUOTE:
      return ImGuiKey_GraveAccent;
    case SDLK_CAPSLOCK:
      return ImGuiKey_CapsLock;
    case SDLK_SCROLLLOCK:
      return ImGuiKey_ScrollLock;
    case SDLK_NUMLOCKCLEAR:
      return ImGuiKey_NumLock;
    case SDLK_PRINTSCREEN:
      return ImGuiKey_PrintScreen;
    case SDLK_PAUSE:
      return ImGuiKey_Pause;
    case SDLK_KP_0:
      return ImGuiKey_Keypad0;
    case SDLK_KP_1:
      return ImGuiKey_Keypad1;
    case SDLK_KP_2:
      return ImGuiKey_Keypad2;
    case SDLK_KP_3:
      return ImGuiKey_Keypad3;
    case SDLK_KP_4:
      return ImGuiKey_Keypad4;
    case SDLK_KP_5:
      return ImGuiKey_Keypad5;
    case SDLK_KP_6:
      return ImGuiKey_Keypad6;
    case SDLK_KP_7:
      return ImGuiKey_Keypad7;
    case SDLK_KP_8:
      return ImGuiKey_Keypad8;
    case SDLK_KP_9:
      return ImGuiKey_Keypad9;
    case SDLK_KP_PERIOD:
      return ImGuiKey_KeypadDecimal;
    case SDLK_KP_DIVIDE:
      return ImGuiKey_KeypadDivide;
    case SDLK_KP_MULTIPLY:
      return ImGuiKey_KeypadMultiply;
    case SDLK_KP_MINUS:
      return ImGuiKey_KeypadSubtract;
    case SDLK_KP_PLUS:
      return ImGuiKey_KeypadAdd;
    case SDLK_KP_ENTER:
      return ImGuiKey_KeypadEnter;
    case SDLK_KP_EQUALS:
      return ImGuiKey_KeypadEqual;
    case SDLK_LCTRL:
      return ImGuiKey_LeftCtrl;
    case SDLK_LSHIFT:
      return ImGuiKey_LeftShift;
    case SDLK_LALT:
      return ImGuiKey_LeftAlt;
    case SDLK_LGUI:
      return ImGuiKey_LeftSuper;
    case SDLK_RCTRL:
      return ImGuiKey_RightCtrl;
    case SDLK_RSHIFT:
      return ImGuiKey_RightShift;
    case SDLK_RALT:
      return ImGuiKey_RightAlt;
    case SDLK_RGUI:
      return ImGuiKey_RightSuper;
    case SDLK_APPLICATION:
      return ImGuiKey_Menu;
    case SDLK_0:
      return ImGuiKey_0;
    case SDLK_1:
      return ImGuiKey_1;
    case SDLK_2:
      return ImGuiKey_2;
    case SDLK_3:
      return ImGuiKey_3;
    case SDLK_4:
      return ImGuiKey_4;
    case SDLK_5:
      return ImGuiKey_5;
    case SDLK_6:
      return ImGuiKey_6;
    case SDLK_7:
      return ImGuiKey_7;
    case SDLK_8:
      return ImGuiKey_8;
    case SDLK_9:
      return ImGuiKey_9;
    case SDLK_a:
      return ImGuiKey_A;
    case SDLK_b:
      return ImGuiKey_B;
    case SDLK_c:
      return ImGuiKey_C;
    case SDLK_d:
      return ImGuiKey_D;
    case SDLK_e:
      return ImGuiKey_E;
    case SDLK_f:
      return ImGuiKey_F;
    case SDLK_g:
      return ImGuiKey_G;
    case SDLK_h:
      return ImGuiKey_H;
    case SDLK_i:
      return ImGuiKey_I;
    case SDLK_j:
      return ImGuiKey_J;
    case SDLK_k:
      return ImGuiKey_K;
    case SDLK_l:
      return ImGuiKey_L;
    case SDLK_m:
      return ImGuiKey_M;
    case SDLK_n:
      return ImGuiKey_N;
    case SDLK_o:
      return ImGuiKey_O;
    case SDLK_p:
      return ImGuiKey_P;
    case SDLK_q:
      return ImGuiKey_Q;
    case SDLK_r:
      return ImGuiKey_R;
    case SDLK_s:
      return ImGuiKey_S;
    case SDLK_t:
      return ImGuiKey_T;
    case SDLK_u:
      return ImGuiKey_U;
    case SDLK_v:
      return ImGuiKey_V;
    case SDLK_w:
      return ImGuiKey_W;
    case SDLK_x:
      return ImGuiKey_X;
    case SDLK_y:
      return ImGuiKey_Y;
    case SDLK_z:
      return ImGuiKey_Z;
    case SDLK_F1:
      return ImGuiKey_F1;
    case SDLK_F2:
      return ImGuiKey_F2;
    case SDLK_F3:
      return ImGuiKey_F3;
    case SDLK_F4:
      return ImGuiKey_F4;
    case SDLK_F5:
      return ImGuiKey_F5;
    case SDLK_F6:
      return ImGuiKey_F6;
    case SDLK_F7:
      return ImGuiKey_F7;
    case SDLK_F8:
      return ImGuiKey_F8;
    case SDLK_F9:
      return ImGuiKey_F9;
    case SDLK_F10:
      return ImGuiKey_F10;
    case SDLK_F11:
      return ImGuiKey_F11;
    case SDLK_F12:
      return ImGuiKey_F12;
    case SDLK_F13:
      return ImGuiKey_F13;
    case SDLK_F14:
      return ImGuiKey_F14;
    case SDLK_F15:
      return ImGuiKey_F15;
    case SDLK_F16:
      return ImGuiKey_F16;
    case SDLK_F17:
      return ImGuiKey_F17;
    case SDLK_F18:
      return ImGuiKey_F18;
    case SDLK_F19:
      return ImGuiKey_F19;
    case SDLK_F20:
      return ImGuiKey_F20;
    case SDLK_F21:
      return ImGuiKey_F21;
    case SDLK_F22:
      return ImGuiKey_F22;
    case SDLK_F23:
      return ImGuiKey_F23;
    case SDLK_F24:
      return ImGuiKey_F24;
    // Reached for instance by a letter such as é that a layout has on a key of its own. give()
    // then queues no key for it, only the modifiers.
    default:
      return ImGuiKey_None;
  }
}

// The two libraries number buttons differently, so subtracting 1 would not do: SDL's middle button
// is 2 and would become 1, which is ImGui's right button. -1 marks a button ImGui has no slot for.
int toolkit_button(int sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT:
      return 0;
    case SDL_BUTTON_RIGHT:
      return 1;
    case SDL_BUTTON_MIDDLE:
      return 2;
    case SDL_BUTTON_X1:
      return 3;
    case SDL_BUTTON_X2:
      return 4;
    default:
      return -1;
  }
}

// ImGui's text field discards U+E000 to U+F8FF before its character filter callback runs, so these
// have to travel disguised. kStandIn itself counts too: one really typed gets its own record and
// cannot use up that of another character.
bool is_private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || c == ToolkitInput::kStandIn;
}

// Decodes one UTF-8 sequence at `s`, moving past it; U+FFFD for a broken one.
char32_t next_utf8(const char*& s, const char* end) {
  unsigned int c = 0;
  const int n = ImTextCharFromUtf8(&c, s, end);
  // Moving at least one byte guarantees that the loop in give() ends, whatever the decoder reports
  // for broken input.
  s += std::max(n, 1);
  return c;
}

// Lets typed_character(), which gets only a character, find the input object whose taken() ran
// last on this thread.
thread_local ToolkitInput* g_current = nullptr;

}  // namespace

// Without this, typed_character() would follow a dangling pointer. Only the destroying thread's
// pointer is cleared, so the object must die on the thread that calls taken().
ToolkitInput::~ToolkitInput() {
  if (g_current == this) g_current = nullptr;
}

// Touches no ImGui state. Whatever number of events order_ hands back for this one joins the end
// of waiting_, in the order given.
void ToolkitInput::add(SdlInputEvent e) {
  order_.add(std::move(e));
  for (SdlInputEvent& out : order_.take()) waiting_.push_back(std::move(out));
}

void ToolkitInput::give(const SdlInputEvent& e) {
  ImGuiIO& io = ImGui::GetIO();
  switch (e.kind) {
    case SdlInputKind::Text: {
      const char* s = e.text.data();
      const char* end = s + e.text.size();
      while (s < end) {
        const char32_t c = next_utf8(s, end);
        if (is_private_use(c)) {
          io.AddInputCharacter(kStandIn);
          // The id is read after the character is queued, because queuing advances the counter:
          // with the counter at 12, the character gets id 12, the counter becomes 13, and 13 - 1
          // is recorded.
          stand_ins_.push_back(
              {ImGui::GetCurrentContext()->InputEventsNextEventId - 1, static_cast<ImWchar>(c)});
        } else {
          io.AddInputCharacter(static_cast<unsigned int>(c));
        }
      }
      break;
    }
    case SdlInputKind::Key: {
      // Modifiers come from the event's own mask, left or right alike, and go ahead of the key, so
      // that a shortcut such as Ctrl+V finds Ctrl already down.
      io.AddKeyEvent(ImGuiMod_Ctrl, (e.mods & KMOD_CTRL) != 0);
      io.AddKeyEvent(ImGuiMod_Shift, (e.mods & KMOD_SHIFT) != 0);
      io.AddKeyEvent(ImGuiMod_Alt, (e.mods & KMOD_ALT) != 0);
      io.AddKeyEvent(ImGuiMod_Super, (e.mods & KMOD_GUI) != 0);
      const ImGuiKey key = toolkit_key(e.keycode);
      // This leaves only the switch: the event is still recorded in given_ below, so the program
      // receives keys that ImGui does not know.
      if (key == ImGuiKey_None) break;
      // A repeat is the key let go and pressed again: the queue keeps the two apart, so ImGui
      // sees a new press in its own frame.
      if (e.pressed && e.repeat) io.AddKeyEvent(key, false);
      io.AddKeyEvent(key, e.pressed);
      break;
    }
    case SdlInputKind::PointerMove:
      io.AddMousePosEvent(e.x, e.y);
      break;
    case SdlInputKind::PointerButton:
      // The position goes first so that the click lands where it happened, even if no motion event
      // preceded it.
      io.AddMousePosEvent(e.x, e.y);
      if (const int b = toolkit_button(e.button); b >= 0) io.AddMouseButtonEvent(b, e.pressed);
      break;
    case SdlInputKind::Wheel:
      // The horizontal signs are opposite: SDL counts a scroll to the right as positive, ImGui as
      // negative, so x = 1 is passed on as -1.
      io.AddMouseWheelEvent(-e.x, e.y);
      break;
    case SdlInputKind::Focus:
      io.AddFocusEvent(e.pressed);
      break;
  }
  // An event may queue several ImGui events, and the id of the last decides when it is finished.
  // One that queued nothing, such as an unmapped key with unchanged modifiers, takes the id of
  // whatever was queued before it and so keeps its place in the order.
  given_.push_back({e, ImGui::GetCurrentContext()->InputEventsNextEventId - 1});
}

void ToolkitInput::before_frame() {
  // An item that took the focus in the frame that ran last acts on its shortcuts (Ctrl+V) only
  // from the frame after this one: ImGui routes them by what the frame before asked for.
  if (ImGui::GetCurrentContext()->ActiveIdIsJustActivated) return;
  // Events held back by the return above stay in waiting_, and holding() stays true, so the frame
  // loop polls instead of sleeping.
  while (!waiting_.empty()) {
    give(waiting_.front());
    waiting_.pop_front();
  }
}

std::vector<SdlInputEvent> ToolkitInput::taken() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // ImGui removes used events from the front of its queue, so everything below the first remaining
  // id has been consumed. With ids 5 to 8 queued and 8 left over, up_to is 7; with an empty queue
  // it is the last id handed out.
  const std::uint32_t up_to =
      g.InputEventsQueue.empty() ? g.InputEventsNextEventId - 1 : g.InputEventsQueue[0].EventId - 1;
  // Stand-ins of earlier frames that no field took are gone with their frame.
  while (!stand_ins_.empty() && stand_ins_.front().id <= taken_up_to_) stand_ins_.pop_front();
  // Must follow the clean-up above, which needs the previous frame's limit. If that was 4 and the
  // new one is 7, a record with id 4 is dropped, while one with id 6 stays for this frame's
  // fields.
  taken_up_to_ = up_to;
  g_current = this;
  std::vector<SdlInputEvent> out;
  // last_id never decreases along given_, so the first event beyond the limit ends the search. An
  // event that is only partly consumed waits for a later frame.
  while (!given_.empty() && given_.front().last_id <= up_to) {
    out.push_back(std::move(given_.front().event));
    given_.pop_front();
  }
  return out;
}

// An event counts from its arrival in waiting_ until taken() returns it.
bool ToolkitInput::holding() const {
  return !waiting_.empty() || !given_.empty();
}

// Records are matched purely by order, and each successful lookup uses one up, so a second call
// for the same character would take the next one's record.
ImWchar typed_character(ImWchar c) {
  ToolkitInput* in = g_current;
  if (c != ToolkitInput::kStandIn || in == nullptr) return c;
  auto& s = in->stand_ins_;
  // A front record beyond the limit belongs to a character still in ImGui's queue, so it must not
  // be spent on this one.
  if (s.empty() || s.front().id > in->taken_up_to_) return c;
  const ImWchar typed = s.front().c;
  s.pop_front();
  return typed;
}

// The delay is in seconds, so 1.0e9 is over 31 years. Repeats reach ImGui through give() instead,
// as a release followed by a press.
void no_toolkit_key_repeat(ImGuiIO& io) {
  // Held longer than this, ImGui would repeat by itself.
  io.KeyRepeatDelay = 1.0e9f;
}

}  // namespace vl::ui
