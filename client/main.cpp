// The desktop program: start-up in a fixed order, the window, then the orderly shutdown.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "vl/app/client_app.hpp"
#include "vl/engine/cache_file.hpp"
#include "vl/engine/commands.hpp"
#include "vl/engine/config.hpp"
#include "vl/engine/engine_thread.hpp"
#include "vl/engine/program_end.hpp"
#include "vl/engine/signals.hpp"
#include "vl/engine/single_instance.hpp"
#include "vl/engine/x11_guard.hpp"
#include "vl/engine/x11_lib.hpp"
#include "vl/runtime/log.hpp"
#include "vl/ui/client_window.hpp"
#include "vl/ui/window.hpp"

namespace {

// "SDL2: {the toolkit's text}".
std::string map_gui_error(const vl::ui::GuiError& e) {
  return "SDL2: " + e.text;
}

}  // namespace

int main() {
  // Logging first, so every later step can report.
  vl::log::init_from_env();

  // The single-instance lock ends a previous instance before this one touches its files.
  std::optional<std::filesystem::path> lock;
  if (auto acquired = vl::engine::acquire_single_instance()) {
    lock = *acquired;
  } else {
    vl::log::write(vl::log::Level::Warn, "voice_lumna",
                   "single-instance lock unavailable — running without it",
                   {{"err", acquired.error()}});
  }

  // The X11 error guard, before anything opens an X connection. A lost X server that it cannot
  // survive ends the process from inside Xlib; the pid file goes then too.
  vl::engine::set_x11_pid_file(lock);
  vl::engine::install_x11_error_handler();

  // Settings and the identity token (saved only when a new one was made).
  vl::engine::LoadedConfig loaded = vl::engine::load_config();
  vl::engine::ClientConfig config = std::move(loaded.config);
  const vl::protocol::ClientToken token = vl::engine::ensure_client_token(config);

  // The two channels; main keeps a second command sender for the final Shutdown.
  auto [cmd_tx, cmd_rx] = vl::runtime::make_channel<vl::engine::EngineCommand>();
  auto [event_tx, event_rx] = vl::runtime::make_channel<vl::engine::EngineEvent>();
  vl::engine::CommandSender shutdown_tx = cmd_tx;

  // The engine thread, before the window, so its first events are waiting.
  auto engine = vl::engine::start_engine_thread(
      vl::engine::engine_start_settings(config, token, std::move(cmd_rx), std::move(event_tx)));
  if (!engine) {
    std::fprintf(stderr, "Error: %s\n", engine.error().c_str());
    return 1;
  }

  // The window, until it closes.
  // A signal reaches an idle window at once, not with its next frame.
  const vl::engine::ShutdownWaker waker([] { vl::ui::wake_frame_loop(); });
  vl::ui::WindowOptions window_options;
  window_options.guard_x11_display = [](void* display) { vl::engine::guard_x11_display(display); };
  window_options.unguard_x11_display = [](void* display) {
    vl::engine::unguard_x11_display(display);
  };
  window_options.x11_lost = [] { return vl::engine::x11_connection_lost(); };
  window_options.clipboard_text = [](unsigned long own_window) {
    return vl::engine::x11::clipboard_text(nullptr, own_window, 500);
  };
  // The built font atlas, read back at the next start instead of rasterising every face again.
  if (auto cache = vl::engine::cache_file("font-atlas")) window_options.font_cache = *cache;
  window_options.key_repeat = [](void* display) -> std::optional<vl::ui::KeyRepeat> {
    const auto r = vl::engine::x11::auto_repeat(display);
    if (!r) return std::nullopt;
    return vl::ui::KeyRepeat{.delay_ms = r->delay_ms, .interval_ms = r->interval_ms};
  };
  auto run = vl::ui::run_window(window_options, [&]() -> std::unique_ptr<vl::ui::WindowApp> {
    auto app = vl::app::ClientApp::create(
        std::move(cmd_tx), std::move(event_rx), std::move(config), vl::app::Clock::now(),
        [](const vl::engine::ClientConfig& c) { return vl::engine::save_config(c); },
        loaded.failure);
    return std::make_unique<vl::ui::ClientWindow>(std::move(app), &vl::engine::shutdown_requested);
  });

  // The orderly end: tell the engine, wait a little for it, release the lock, report a failure.
  // An engine thread still running ends the process in there, so nothing it uses is destroyed.
  std::optional<std::string> window_failure;
  if (!run) window_failure = map_gui_error(run.error());
  return vl::engine::end_program(shutdown_tx, *engine, lock, std::move(window_failure));
}
