// A small window for the platform tests: a block of a known colour at the top left, a text field
// with the focus, and one line on standard output per input event and per text change. The
// clipboard holds "ab" for pasting, and held keys repeat as the X server says.
#include <imgui.h>

#include <cstdio>
#include <string>

#include "vl/engine/x11_lib.hpp"
#include "vl/ui/text.hpp"
#include "vl/ui/widgets.hpp"
#include "vl/ui/window.hpp"

namespace {

constexpr int kF2 = 59;  // SDL scancode

class Probe : public vl::ui::WindowApp {
 public:
  void frame(vl::ui::FrameContext& ctx) override {
    for (const auto& e : ctx.input().events) {
      if (e.kind == vl::ui::SdlInputKind::Key) {
        std::printf("key %d %s%s\n", e.scancode, e.pressed ? "down" : "up",
                    e.repeat ? " repeat" : "");
      } else if (e.kind == vl::ui::SdlInputKind::Text) {
        std::printf("typed %s\n", e.text.c_str());
      } else if (e.kind == vl::ui::SdlInputKind::PointerButton) {
        std::printf("button %d %s %.0f %.0f\n", e.button, e.pressed ? "down" : "up", e.x, e.y);
      }
    }
    if (frames_ == 0) ImGui::SetClipboardText("ab");
    ++frames_;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::Begin("probe", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(200, 100),
                                                  vl::ui::rgb(200, 40, 160));
    ImGui::SetCursorPos(ImVec2(10, 120));
    if (frames_ > 1 && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    const std::string before = text_;
    fields_.input_text("##field", text_, {.width = 300.0f});
    // F2 empties the field from the program side while it is being edited (Escape would end the
    // editing first); the field must show it at once.
    for (const auto& e : ctx.input().events) {
      if (e.kind == vl::ui::SdlInputKind::Key && e.pressed && e.scancode == kF2) text_.clear();
    }
    if (text_ != before) std::printf("text [%s]\n", text_.c_str());
    if (ImGui::IsItemActive() && !ready_) {
      ready_ = true;
      std::printf("field ready\n");
    }
    vl::ui::label("voice-lumna \xE2\x80\x94 \xE2\x97\x8F \xF0\x9F\x94\x8A \xE2\xA4\xB7");
    ImGui::End();
    std::fflush(stdout);
    ctx.request_repaint_after(std::chrono::milliseconds(50));
  }

 private:
  vl::ui::TextFields fields_;
  std::string text_;
  int frames_ = 0;
  bool ready_ = false;
};

}  // namespace

int main() {
  vl::ui::WindowOptions options{.title = "voice-lumna-probe"};
  options.clipboard_text = [](unsigned long own_window) {
    return vl::engine::x11::clipboard_text(nullptr, own_window, 500);
  };
  options.key_repeat = [](void* display) -> std::optional<vl::ui::KeyRepeat> {
    const auto r = vl::engine::x11::auto_repeat(display);
    if (!r) return std::nullopt;
    return vl::ui::KeyRepeat{.delay_ms = r->delay_ms, .interval_ms = r->interval_ms};
  };
  auto r = vl::ui::run_window(options, [] { return std::make_unique<Probe>(); });
  if (!r) {
    std::fprintf(stderr, "Error: SDL2: %s\n", r.error().text.c_str());
    return 1;
  }
  return 0;
}
