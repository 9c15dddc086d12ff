/*
 * Runs ImGui frames on the CPU alone: the constructor supplies what a platform and renderer
 * backend would, and frame() stops at the draw data. Pointer state goes straight into the current
 * context's IO, so it takes effect in the next frame.
 */
#include "support/headless.hpp"

#include "vl/ui/fonts.hpp"
#include "vl/ui/toolkit_input.hpp"
#include "vl/ui/window.hpp"

namespace vl::ui::test {

HeadlessImGui::HeadlessImGui(ImVec2 size) {
  ctx_ = ImGui::CreateContext();
  configure_imgui();
  ImGuiIO& io = ImGui::GetIO();
  add_fonts(*io.Fonts);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // NewFrame needs a built atlas; fetching the pixels builds it, though nothing uploads them.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  io.DisplaySize = size;
  io.DeltaTime = 1.0f / 20.0f;
  // As the OpenGL3 renderer: large draw lists split at 64K vertices.
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors | ImGuiBackendFlags_RendererHasVtxOffset;
}

HeadlessImGui::~HeadlessImGui() {
  ImGui::DestroyContext(ctx_);
}

int HeadlessImGui::frame(const std::function<void()>& draw) {
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  return ImGui::GetDrawData()->TotalVtxCount;
}

void HeadlessImGui::pointer(ImVec2 at, bool down) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = at;
  io.MouseDown[0] = down;
}

// The first frame, with the button up, lets the item become hovered before the press.
void HeadlessImGui::click(ImVec2 at, const std::function<void()>& draw) {
  pointer(at, false);
  frame(draw);
  pointer(at, true);
  frame(draw);
  pointer(at, false);
  frame(draw);
}

}  // namespace vl::ui::test
