// The desktop program: start-up in a fixed order, the window, then the orderly shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "vl/app/client_app.hpp"
#include "vl/engine/commands.hpp"
#include "vl/engine/config.hpp"
#include "vl/engine/engine_thread.hpp"
#include "vl/engine/program_end.hpp"
#include "vl/engine/single_instance.hpp"
#include "vl/engine/x11_guard.hpp"
#include "vl/runtime/log.hpp"
#include "vl/ui/client_window.hpp"
#include "vl/ui/window.hpp"

namespace {

// A signal only sets the shutdown flag, which the window reads once per frame, and an idle
// window waits up to a second for its next frame, while a new instance gives this one only 2 s
// to close. The signal handler also writes to this pipe; a thread blocked on it wakes the frame
// loop at once. The pipe stays open until the process ends, since a handler may still write.
class ShutdownWaker {
 public:
  ShutdownWaker() {
    int fds[2];
    // Without the pipe the frames still see the flag, only later.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    (void)::fcntl(read_fd_, F_SETFL, 0);  // the reader blocks; the handler never may
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return;
    }
    vl::engine::set_shutdown_wake_fd(write_fd_);
  }
  ShutdownWaker(const ShutdownWaker&) = delete;
  ShutdownWaker& operator=(const ShutdownWaker&) = delete;
  ~ShutdownWaker() {
    vl::engine::set_shutdown_wake_fd(-1);
    if (!thread_.joinable()) return;
    stop_.store(true);
    const char byte = 0;
    (void)!::write(write_fd_, &byte, 1);
    thread_.join();
  }

 private:
  void run() {
    char bytes[16];
    for (;;) {
      const ssize_t n = ::read(read_fd_, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stop_.load()) return;
      vl::ui::wake_frame_loop();
    }
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
  vl::engine::EngineStartSettings settings{
      .commands = std::move(cmd_rx),
      .events = std::move(event_tx),
      .ptt_key = config.ptt_key,
      .input_device = config.input_device,
      .output_device = config.output_device,
      .afk_idle_seconds = config.afk_idle_seconds,
      .global_hotkey_enabled = config.global_hotkey_enabled,
      .presence_manual = config.presence_manual,
      .client_token = token,
  };
  auto engine = vl::engine::start_engine_thread(std::move(settings));
  if (!engine) {
    std::fprintf(stderr, "Error: %s\n", engine.error().c_str());
    return 1;
  }

  // The window, until it closes.
  const ShutdownWaker waker;
  vl::ui::WindowOptions window_options;
  window_options.guard_x11_display = [](void* display) { vl::engine::guard_x11_display(display); };
  window_options.unguard_x11_display = [](void* display) {
    vl::engine::unguard_x11_display(display);
  };
  window_options.x11_lost = [] { return vl::engine::x11_connection_lost(); };
  auto run = vl::ui::run_window(window_options, [&]() -> std::unique_ptr<vl::ui::WindowApp> {
    auto app = vl::app::ClientApp::create(
        std::move(cmd_tx), std::move(event_rx), config, vl::app::Clock::now(),
        [](const vl::engine::ClientConfig& c) { vl::engine::save_config(c); }, loaded.failure);
    return std::make_unique<vl::ui::ClientWindow>(std::move(app), &vl::engine::shutdown_requested);
  });

  // The orderly end: tell the engine, wait a little for it, release the lock, report a failure.
  // An engine thread still running ends the process in there, so nothing it uses is destroyed.
  std::optional<std::string> window_failure;
  if (!run) window_failure = map_gui_error(run.error());
  return vl::engine::end_program(shutdown_tx, *engine, lock, std::move(window_failure));
}
