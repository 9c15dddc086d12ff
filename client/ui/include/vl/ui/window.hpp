#pragma once
// The window: SDL2 with an OpenGL context, Dear ImGui on top, and the frame loop. `run_window`
// returns when the window has closed, or at once when it cannot be created.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vl/ui/input.hpp"

struct ImFontAtlas;

namespace vl::ui {

struct WindowOptions {
  std::string app_name = "voice-lumna";
  std::string title = "voice-lumna";
  int width = 680;  // inner size, logical points
  int height = 520;
  int min_width = 540;
  int min_height = 400;
  // X11 only, all optional. `guard_x11_display` is given the toolkit's Xlib display once the
  // window exists, and `unguard_x11_display` the same display before the window is torn down
  // (a loss met there can no longer close the window); `x11_lost` is asked after every frame
  // whether the connection to the X server was lost, and with a cause the window closes and the
  // run fails with that cause as its text.
  std::function<void(void* display)> guard_x11_display{};
  std::function<void(void* display)> unguard_x11_display{};
  std::function<std::optional<std::string>()> x11_lost{};
  // X11 only, optional: the desktop's key repeat as the X server has it, none when it cannot be
  // read. Without it (and on Wayland) a held key repeats after 500 ms, 25 times a second.
  std::function<std::optional<KeyRepeat>(void* display)> key_repeat{};
  // X11 only, optional: the clipboard's text as its owner hands it over, every byte (SDL's own
  // reading ends at a NUL), given the window's own X id (its own clipboard SDL answers); none
  // when it cannot be read, and then SDL's text stands.
  std::function<std::optional<std::string>(unsigned long own_window)> clipboard_text{};
  // Fills the empty font atlas; false when it could not. None: the program's faces (`add_fonts`),
  // kept in `font_cache` when it names a file. It runs on a thread of its own while the window is
  // created, before any ImGui context exists.
  std::function<bool(ImFontAtlas&)> fonts{};
  std::filesystem::path font_cache{};
};

// Why the window could not be created or failed: the toolkit's own error text.
struct GuiError {
  std::string text;
};

// What one frame of the application sees of the window.
class FrameContext {
 public:
  explicit FrameContext(const SdlFrameInput& input, std::uint64_t frames_drawn = 0)
      : input_(input), frames_drawn_(frames_drawn) {}
  const SdlFrameInput& input() const { return input_; }
  // Frames painted so far: a frame whose draw data equals the one on screen is not painted.
  std::uint64_t frames_drawn() const { return frames_drawn_; }
  // Close the window after this frame.
  void close() { close_ = true; }
  // Run the next frame no later than `delay` from now (the shortest request of a frame wins).
  void request_repaint_after(std::chrono::milliseconds delay);

  bool close_requested() const { return close_; }
  std::chrono::milliseconds repaint_after() const { return repaint_; }

 private:
  const SdlFrameInput& input_;
  std::uint64_t frames_drawn_ = 0;
  bool close_ = false;
  std::chrono::milliseconds repaint_ = std::chrono::milliseconds(1000);
};

// The application: `frame` runs once per frame between ImGui's NewFrame and Render.
class WindowApp {
 public:
  virtual ~WindowApp() = default;
  virtual void frame(FrameContext& ctx) = 0;
};

// Called once, after the window, the GL context, ImGui and the fonts exist.
using AppCreator = std::function<std::unique_ptr<WindowApp>()>;

// Opens the window and runs frames until the application closes it or the user does (the close
// button, the window manager). Errors: the display, the window or the GL context could not be
// had, or the fonts could not be built.
std::expected<void, GuiError> run_window(const WindowOptions& options, AppCreator create);

// Wakes the frame loop of `run_window` from any thread, so the next frame runs now instead of
// after its repaint wait. Does nothing while no window runs.
void wake_frame_loop();

// The ImGui set-up every window shares (style, no imgui.ini); also used by window-less frames.
void configure_imgui();

}  // namespace vl::ui
