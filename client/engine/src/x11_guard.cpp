#include "vl/engine/x11_guard.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vl/engine/signals.hpp"
#include "vl/engine/single_instance.hpp"
#include "vl/engine/x11_lib.hpp"
#include "vl/runtime/log.hpp"
#include "vl/runtime/utf8.hpp"

namespace vl::engine {

namespace {

// The sink slot: written by set_x11_error_sink (engine thread), read by the handler on whatever
// thread made the failing Xlib call. The handler only ever try_locks it. A std::mutex cannot be
// poisoned (a holder that throws still unlocks it through its guard), so that case does not
// arise here.
std::mutex sink_mutex;
std::optional<runtime::Sender<X11ErrorReport>> sink;

std::atomic<bool> installed{false};

int x11_error_handler(void* display, void* raw_event) {
  const auto* event = static_cast<const XErrorEvent*>(raw_event);
  std::string text = "(XGetErrorText unavailable)";
  const x11::Api* api = x11::api();
  if (api != nullptr && api->get_error_text != nullptr) {
    char buf[256];
    std::memset(buf, 0, sizeof buf);
    api->get_error_text(display, event->error_code, buf, sizeof buf);
    buf[sizeof buf - 1] = '\0';
    text = runtime::utf8_lossy(std::string_view(buf, std::strlen(buf)));
  }
  handle_x11_error(std::move(text), event->error_code, event->request_code, event->resourceid);
  return 0;  // handled: Xlib carries on
}

// The displays whose exit handler returns. Written by guard/unguard (the threads that open and
// close them), read by the IO error handler on any thread.
std::array<std::atomic<void*>, 8> guarded{};

bool is_guarded(void* display) {
  for (const auto& slot : guarded)
    if (slot.load() == display) return true;
  return false;
}

// The first loss's cause; any thread that meets a loss writes it once, main reads it.
std::mutex lost_mutex;
std::optional<std::string> lost_cause;

// Set by main before any X connection exists; read only by the IO error handler.
std::optional<std::filesystem::path> pid_file_to_remove;

void x11_io_exit_handler(void* /*display*/, void* /*data*/) {}

int x11_io_error_handler(void* display) {
  const char* name = DisplayString(static_cast<Display*>(display));
  std::string cause;
  {
    std::lock_guard lock(lost_mutex);
    if (!lost_cause)
      lost_cause = fmt::format("X11: lost the connection to X server \"{}\"", name ? name : "");
    cause = *lost_cause;
  }
  // Only the flag: waking the frame loop would send an event through another X connection.
  shutdown_requested.store(true, std::memory_order_relaxed);
  if (is_guarded(display)) return 0;
  // Xlib exits when this returns: end as main would, without its Shutdown.
  if (pid_file_to_remove) release_single_instance(*pid_file_to_remove);
  const std::string line = "Error: " + cause + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  log::flush();
  std::_Exit(1);
}

}  // namespace

std::string x11_error_line(std::uint8_t error_code, std::uint8_t request_code,
                           unsigned long resource_id, std::string_view text) {
  return fmt::format("voice-lumna: X11 error swallowed — code={} request={} resource={:#x}: {}\n",
                     error_code, request_code, resource_id, text);
}

void handle_x11_error(std::string text, std::uint8_t error_code, std::uint8_t request_code,
                      unsigned long resource_id) {
  const std::string line = x11_error_line(error_code, request_code, resource_id, text);
  // One write call, no stdio lock: this runs inside Xlib on foreign threads.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::unique_lock lock(sink_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !sink) return;
  (void)sink->send(X11ErrorReport{std::move(text), error_code, request_code});
}

void install_x11_error_handler() {
  if (installed.exchange(true)) return;
  const x11::Api* api = x11::api();
  if (api == nullptr || api->set_error_handler == nullptr) return;
  api->set_error_handler(&x11_error_handler);  // the previous handler is not chained
  if (api->set_io_error_handler != nullptr) api->set_io_error_handler(&x11_io_error_handler);
}

bool guard_x11_display(void* display) {
  const x11::Api* api = x11::api();
  if (display == nullptr || api == nullptr || api->set_io_error_exit_handler == nullptr)
    return false;
  for (auto& slot : guarded) {
    void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, display)) {
      api->set_io_error_exit_handler(display, &x11_io_exit_handler, nullptr);
      return true;
    }
  }
  return false;
}

void unguard_x11_display(void* display) {
  for (auto& slot : guarded) {
    void* expected = display;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

std::optional<std::string> x11_connection_lost() {
  std::lock_guard lock(lost_mutex);
  return lost_cause;
}

void set_x11_pid_file(std::optional<std::filesystem::path> pid_file) {
  pid_file_to_remove = std::move(pid_file);
}

void set_x11_error_sink(std::optional<runtime::Sender<X11ErrorReport>> new_sink) {
  std::optional<runtime::Sender<X11ErrorReport>> old;
  {
    std::lock_guard lock(sink_mutex);
    old.swap(sink);
    sink = std::move(new_sink);
  }
}

bool x11_error_sink_filled() {
  std::lock_guard lock(sink_mutex);
  return sink.has_value();
}

}  // namespace vl::engine
