#pragma once
// libX11, loaded once per process at run time ("libX11.so.6", then "libX11.so"). The error guard
// and the hotkey service share this one handle, and through it the process's one handler table.
// Xlib types are kept opaque here so that including this header needs no X headers.

#include <cstdint>
#include <optional>
#include <string>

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
  // XkbGetAutoRepeatRate
  int (*xkb_get_auto_repeat_rate)(void* display, unsigned int device, unsigned int* delay_ms,
                                  unsigned int* interval_ms) = nullptr;

  // For reading the clipboard.
  unsigned long (*intern_atom)(void* display, const char* name, int only_if_exists) = nullptr;
  unsigned long (*create_simple_window)(void* display, unsigned long parent, int x, int y,
                                        unsigned int w, unsigned int h, unsigned int border_width,
                                        unsigned long border, unsigned long background) = nullptr;
  int (*convert_selection)(void* display, unsigned long selection, unsigned long target,
                           unsigned long property, unsigned long requestor,
                           unsigned long time) = nullptr;
  unsigned long (*get_selection_owner)(void* display, unsigned long selection) = nullptr;
  int (*check_typed_window_event)(void* display, unsigned long window, int type,
                                  void* event) = nullptr;
  int (*get_window_property)(void* display, unsigned long window, unsigned long property,
                             long offset, long length, int del, unsigned long req_type,
                             unsigned long* actual_type, int* actual_format, unsigned long* nitems,
                             unsigned long* bytes_after, unsigned char** prop) = nullptr;
  int (*free)(void* data) = nullptr;

  // Every function the hotkey service needs was found.
  bool has_hotkey_functions() const;
};

// How the X server repeats a held key: the delay before the first repeat and the time between
// repeats, in milliseconds.
struct AutoRepeat {
  unsigned int delay_ms = 0;
  unsigned int interval_ms = 0;
};
// The core keyboard's repeat on `display` (a connection of this library); none when it cannot
// be read.
std::optional<AutoRepeat> auto_repeat(void* display);

// The clipboard's text as its owner hands it over (UTF-8, every byte, a NUL too), read through a
// connection of its own to the display `display_name` names; none when it cannot be read within
// `timeout_ms` (no owner, another format only, a transfer in parts). `own_window` is a window
// of the caller's, whose own clipboard is not asked for (its owner answers in its event loop,
// which waits for this call).
std::optional<std::string> clipboard_text(const char* display_name, unsigned long own_window,
                                          int timeout_ms);

// The loaded library, or nullptr when neither name loads. The first call loads it (and calls
// XInitThreads); the library is never unloaded.
const Api* api();

}  // namespace vl::engine::x11
