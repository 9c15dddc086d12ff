#pragma once
// The desktop program's window: the interface model drawn with ImGui, page by page.

#include <atomic>

#include "vl/app/client_app.hpp"
#include "vl/ui/panel_state.hpp"
#include "vl/ui/window.hpp"

namespace vl::ui {

// The application the window runs: owns `ClientApp`, reads `shutdown` every frame.
class ClientWindow : public WindowApp {
 public:
  ClientWindow(app::ClientApp app, const std::atomic<bool>* shutdown);
  void frame(FrameContext& ctx) override;
  app::ClientApp& model() { return app_; }

 private:
  app::ClientApp app_;
  PanelState panels_;
  const std::atomic<bool>* shutdown_;
};

}  // namespace vl::ui
