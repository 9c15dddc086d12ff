/*
 * Loads libX11 at run time, so the program can start without it, and offers its functions through
 * one shared table. The first call of api loads the library; a function that isn't found leaves a
 * null pointer, which users of the table have to test. On top of that table the code reads the
 * keyboard's repeat rate and fetches clipboard text. The clipboard part keeps its own connection
 * and window, guarded by a mutex, and waits for the owner's answer up to a time limit.
 */
#include "vl/engine/x11_lib.hpp"

#include <dlfcn.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

namespace vl::engine::x11 {

namespace {

template <class F>
void find(void* lib, const char* name, F& slot) {
  // dlsym gives null for a missing symbol, so an older library costs single features and not the
  // whole table.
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
  // Static, because callers keep using the returned pointer after load has ended.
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
  find(lib, "XInternAtom", api.intern_atom);
  find(lib, "XCreateSimpleWindow", api.create_simple_window);
  find(lib, "XConvertSelection", api.convert_selection);
  find(lib, "XGetSelectionOwner", api.get_selection_owner);
  find(lib, "XCheckTypedWindowEvent", api.check_typed_window_event);
  find(lib, "XGetWindowProperty", api.get_window_property);
  find(lib, "XFree", api.free);
  return &api;  // the library stays loaded: handlers and function addresses belong to it
}

}  // namespace

// Must hold before the hotkey calls are used unchecked. select_input and xkb_get_auto_repeat_rate
// are not part of the test, so they need a check of their own.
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
  // A zero interval counts as no answer, so a returned AutoRepeat has a nonzero interval_ms.
  if (r.interval_ms == 0) return {};
  return r;
}

const Api* api() {
  static std::once_flag once;
  static Api* loaded = nullptr;
  // Concurrent first callers wait here until loading is done. A failed load is remembered as null
  // and not tried again.
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace vl::engine::x11

namespace vl::engine::x11 {

namespace {

// Xlib's layout of a SelectionNotify event (XSelectionEvent), and an XEvent's size.
struct SelectionEvent {
  int type;
  unsigned long serial;
  int send_event;
  void* display;
  unsigned long requestor, selection, target, property, time;
};
union AnyEvent {
  int type;
  SelectionEvent selection;
  // Xlib stores a full XEvent whatever its type, so the union needs this size; with only
  // SelectionEvent in it, the write would run past the end.
  long pad[24];
};
constexpr int kSelectionNotify = 31;
constexpr unsigned long kAnyPropertyType = 0;
constexpr unsigned long kCurrentTime = 0;

struct Reader {
  void* display = nullptr;
  unsigned long window = 0;
  unsigned long clipboard = 0, utf8 = 0, incr = 0, property = 0;
};

}  // namespace

// Returns the clipboard's UTF-8 text, or nullopt when there is no owner, own_window is the owner,
// the wait runs out or the answer has another form. The lock is held throughout, so a second
// caller waits for the first. display_name matters only until a connection has been opened.
std::optional<std::string> clipboard_text(const char* display_name, unsigned long own_window,
                                          int timeout_ms) {
  const Api* x = api();
  if (x == nullptr || !x->open_display || !x->intern_atom || !x->create_simple_window ||
      !x->convert_selection || !x->get_selection_owner || !x->check_typed_window_event ||
      !x->get_window_property || !x->free || !x->flush || !x->connection_number ||
      !x->default_root_window)
    return std::nullopt;
  // One connection and one window for the process's pastes, made at the first.
  static std::mutex m;
  static Reader r;
  std::lock_guard lock(m);
  if (r.display == nullptr) {
    r.display = x->open_display(display_name);
    // The display stays null after a failed open, so the next call tries again.
    if (r.display == nullptr) return std::nullopt;
    r.window =
        x->create_simple_window(r.display, x->default_root_window(r.display), 0, 0, 1, 1, 0, 0, 0);
    r.clipboard = x->intern_atom(r.display, "CLIPBOARD", 0);
    r.utf8 = x->intern_atom(r.display, "UTF8_STRING", 0);
    r.incr = x->intern_atom(r.display, "INCR", 0);
    r.property = x->intern_atom(r.display, "VL_CLIPBOARD", 0);
  }
  const unsigned long owner = x->get_selection_owner(r.display, r.clipboard);
  // Zero means that nobody owns the clipboard. If own_window owns it, a request could be waiting
  // for the very thread that is blocked here, so none is made.
  if (owner == 0 || owner == own_window) return std::nullopt;
  // Asks the owner to store the text in our window's property. It answers with a SelectionNotify
  // event, whose property is 0 if it refuses.
  x->convert_selection(r.display, r.clipboard, r.utf8, r.property, r.window, kCurrentTime);
  x->flush(r.display);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  AnyEvent ev{};
  // The queue is checked before each poll, because poll sees only unread bytes on the socket and
  // not events that Xlib has already taken in. Unrelated traffic or a signal can end a poll early,
  // so the remaining time is worked out anew each round. A timeout_ms of 0 gives one check and no
  // wait.
  while (!x->check_typed_window_event(r.display, r.window, kSelectionNotify, &ev)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{x->connection_number(r.display), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  if (ev.selection.property == 0) return std::nullopt;  // the owner has no such text
  unsigned long type = 0, n = 0, after = 0;
  int format = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, hence the division by 4. The argument 1 deletes the property
  // after a complete read, leaving it clear for the next paste.
  if (x->get_window_property(r.display, r.window, r.property, 0, LONG_MAX / 4, 1, kAnyPropertyType,
                             &type, &format, &n, &after, &data) != 0)
    return std::nullopt;
  std::optional<std::string> out;
  // Format 8 means that n counts bytes. A large text announced for transfer in pieces has the type
  // INCR instead, fails this test and gives nullopt.
  if (type == r.utf8 && format == 8 && data != nullptr)
    out = std::string(reinterpret_cast<const char*>(data), n);
  // Xlib allocated the data, so it must go back through XFree, even when its type was rejected.
  if (data != nullptr) x->free(data);
  return out;
}

}  // namespace vl::engine::x11
