#include "vl/engine/x11_lib.hpp"

#include <dlfcn.h>

#include <mutex>

namespace vl::engine::x11 {

namespace {

template <class F>
void find(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
}

Api* load() {
  void* lib = dlopen("libX11.so.6", RTLD_LAZY);
  if (lib == nullptr) lib = dlopen("libX11.so", RTLD_LAZY);
  if (lib == nullptr) return nullptr;
  // Threads must be enabled before any other Xlib call: the window toolkit and the hotkey
  // service use libX11 from different threads.
  using InitThreads = int (*)();
  if (auto init = reinterpret_cast<InitThreads>(dlsym(lib, "XInitThreads"))) init();
  static Api api;
  find(lib, "XSetErrorHandler", api.set_error_handler);
  find(lib, "XGetErrorText", api.get_error_text);
  find(lib, "XSetIOErrorHandler", api.set_io_error_handler);
  find(lib, "XSetIOErrorExitHandler", api.set_io_error_exit_handler);
  find(lib, "XOpenDisplay", api.open_display);
  find(lib, "XCloseDisplay", api.close_display);
  find(lib, "XDefaultRootWindow", api.default_root_window);
  find(lib, "XConnectionNumber", api.connection_number);
  find(lib, "XGrabKey", api.grab_key);
  find(lib, "XUngrabKey", api.ungrab_key);
  find(lib, "XSync", api.sync);
  find(lib, "XFlush", api.flush);
  find(lib, "XPending", api.pending);
  find(lib, "XNextEvent", api.next_event);
  find(lib, "XSelectInput", api.select_input);
  find(lib, "XkbSetDetectableAutoRepeat", api.xkb_set_detectable_auto_repeat);
  find(lib, "XkbGetAutoRepeatRate", api.xkb_get_auto_repeat_rate);
  return &api;  // the library stays loaded: handlers and function addresses belong to it
}

}  // namespace

bool Api::has_hotkey_functions() const {
  return open_display && close_display && default_root_window && connection_number && grab_key &&
         ungrab_key && sync && flush && pending && next_event && xkb_set_detectable_auto_repeat;
}

std::optional<AutoRepeat> auto_repeat(void* display) {
  const Api* x = api();
  if (x == nullptr || x->xkb_get_auto_repeat_rate == nullptr || display == nullptr) return {};
  constexpr unsigned int kUseCoreKbd = 0x0100;  // XkbUseCoreKbd
  AutoRepeat r;
  if (!x->xkb_get_auto_repeat_rate(display, kUseCoreKbd, &r.delay_ms, &r.interval_ms)) return {};
  if (r.interval_ms == 0) return {};
  return r;
}

const Api* api() {
  static std::once_flag once;
  static Api* loaded = nullptr;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace vl::engine::x11
