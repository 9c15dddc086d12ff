/*
 * Runs one frame of the client: it gathers input, lets the app logic process it, draws the panels,
 * then passes the close and repaint wishes back to the frame context.
 */
#include "vl/ui/client_window.hpp"

#include <imgui.h>

#include "vl/ui/frame.hpp"
#include "vl/ui/model_input.hpp"

namespace vl::ui {

// The shutdown flag is not owned and must outlive the window; null means no outside shutdown
// request.
ClientWindow::ClientWindow(app::ClientApp app, const std::atomic<bool>* shutdown)
    : app_(std::move(app)), shutdown_(shutdown) {}

void ClientWindow::frame(FrameContext& ctx) {
  const bool shutdown = shutdown_ != nullptr && shutdown_->load(std::memory_order_relaxed);
  app::FrameInput input = model_input(ctx.input(), app::Clock::now(), shutdown);
  input.text_input_focused = ImGui::GetIO().WantTextInput;
  const app::FrameResult r = app::begin_frame(app_, input);
  // begin_frame has already seen these events; only the panels lose them, while other kinds still
  // get through.
  if (!r.keys_reach_panels) {
    std::erase_if(input.events, [](const app::InputEvent& e) {
      return e.kind == app::InputKind::Key || e.kind == app::InputKind::Text;
    });
  }
  draw_frame(app_, panels_, input);
  if (r.close_window) ctx.close();
  ctx.request_repaint_after(r.repaint_within);
}

}  // namespace vl::ui
