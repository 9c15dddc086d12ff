#include "vl/engine/x11_guard.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "vl/engine/x11_lib.hpp"
#include "vl/telemetry/event.hpp"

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
    text = telemetry::utf8_lossy(std::string_view(buf, std::strlen(buf)));
  }
  handle_x11_error(std::move(text), event->error_code, event->request_code, event->resourceid);
  return 0;  // handled: Xlib carries on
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
}

void set_x11_error_sink(std::optional<runtime::Sender<X11ErrorReport>> new_sink) {
  std::optional<runtime::Sender<X11ErrorReport>> old;
  {
    std::lock_guard lock(sink_mutex);
    old.swap(sink);
    sink = std::move(new_sink);
  }
}

}  // namespace vl::engine
