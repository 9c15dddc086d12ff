#pragma once
// ImGui frames without a window or GL: a real context, the real font atlas, and the library's
// own checks (Begin/End, Push/Pop, id clashes) live, so drawing mistakes abort the test.

#include <imgui.h>

#include <functional>

namespace vl::ui::test {

class HeadlessImGui {
 public:
  explicit HeadlessImGui(ImVec2 size = {680.0f, 520.0f});
  ~HeadlessImGui();
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  // One frame: NewFrame, `draw`, Render. Returns the number of vertices drawn.
  int frame(const std::function<void()>& draw);
  // Moves the pointer; `down` holds the left button from the next frame on.
  void pointer(ImVec2 at, bool down = false);
  // A full click at `at`: press in one frame, release in the next, each running `draw`.
  void click(ImVec2 at, const std::function<void()>& draw);

 private:
  ImGuiContext* ctx_ = nullptr;
};

}  // namespace vl::ui::test
