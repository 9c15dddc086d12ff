#pragma once
// libX11, loaded once per process at run time ("libX11.so.6", then "libX11.so"). The error guard
// and the hotkey service share this one handle, and through it the process's one handler table.
// Xlib types are kept opaque here so that including this header needs no X headers.

#include <cstdint>

namespace vl::engine::x11 {

struct Api {
  // XInitThreads has been called right after loading, before any other Xlib call.
  using Handler = int (*)(void* display, void* event);
  Handler (*set_error_handler)(Handler) = nullptr;  // XSetErrorHandler
  using IoHandler = int (*)(void* display);
  IoHandler (*set_io_error_handler)(IoHandler) = nullptr;  // XSetIOErrorHandler
  // XSetIOErrorExitHandler, per display; libX11 1.7 and later.
  using IoExitHandler = void (*)(void* display, void* data);
  void (*set_io_error_exit_handler)(void* display, IoExitHandler, void* data) = nullptr;
  int (*get_error_text)(void* display, int code, char* buf, int len) = nullptr;  // optional
  void* (*open_display)(const char* name) = nullptr;
  int (*close_display)(void* display) = nullptr;
  unsigned long (*default_root_window)(void* display) = nullptr;
  int (*connection_number)(void* display) = nullptr;
  int (*grab_key)(void* display, int keycode, unsigned int modifiers, unsigned long window,
                  int owner_events, int pointer_mode, int keyboard_mode) = nullptr;
  int (*ungrab_key)(void* display, int keycode, unsigned int modifiers,
                    unsigned long window) = nullptr;
  int (*sync)(void* display, int discard) = nullptr;
  int (*flush)(void* display) = nullptr;
  int (*pending)(void* display) = nullptr;
  int (*next_event)(void* display, void* event) = nullptr;
  int (*select_input)(void* display, unsigned long window, long mask) = nullptr;
  int (*xkb_set_detectable_auto_repeat)(void* display, int detectable, int* supported) = nullptr;

  // Every function the hotkey service needs was found.
  bool has_hotkey_functions() const;
};

// The loaded library, or nullptr when neither name loads. The first call loads it (and calls
// XInitThreads); the library is never unloaded.
const Api* api();

}  // namespace vl::engine::x11
