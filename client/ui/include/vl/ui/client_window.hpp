#pragma once
// The desktop program's window: the interface model drawn with ImGui, page by page.

#include <atomic>
#include <memory>

#include "vl/app/client_app.hpp"
#include "vl/ui/input.hpp"
#include "vl/ui/window.hpp"

namespace vl::ui {

// The model's view of the platform's input for this frame.
app::FrameInput model_input(const SdlFrameInput& input, app::Instant now, bool shutdown_requested);

// The evdev code of an SDL scancode (unnamed keys give the unnamed code; none for an unknown
// scancode), and of the US-layout key that types an SDL keycode's character.
std::optional<app::KeyCode> evdev_from_scancode(int scancode);
std::optional<app::KeyCode> evdev_from_keycode(int keycode);

// Lays out one frame after the model's part of it (`app::begin_frame`): the top and bottom bars,
// the central page, the notice and the channel dialogs.
void draw_frame(app::ClientApp& app, const app::FrameInput& input);

// The application the window runs: owns `ClientApp`, reads `shutdown` every frame.
class ClientWindow : public WindowApp {
 public:
  ClientWindow(app::ClientApp app, const std::atomic<bool>* shutdown);
  void frame(FrameContext& ctx) override;
  app::ClientApp& model() { return app_; }

 private:
  app::ClientApp app_;
  const std::atomic<bool>* shutdown_;
};

}  // namespace vl::ui
