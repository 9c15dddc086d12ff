#pragma once
// Keeps X protocol errors from ending the process. Xlib's default handler prints the error and
// exits; the window toolkit and the global hotkey both talk X, and a refused key grab must not
// end the client. Each error becomes one line on standard error and, when the engine has
// registered a sink, an X11ErrorReport on its channel. libX11 is loaded at run time, so the
// program also starts where it is missing (then there is no guard and nothing is reported).
//
// Losing the X server ends the program in order too. The IO error handler, on whichever thread
// meets the loss, records its cause, sets `shutdown_requested` and returns into Xlib, where the
// display carries this guard's exit handler (which returns as well: Xlib then marks the display
// dead instead of exiting). On a display without it (libX11 before 1.7, or a connection nobody
// guarded) Xlib would exit on return, so the handler ends the process itself: it removes the
// pid file, writes "Error: {cause}" and calls _Exit(1).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vl/runtime/channel.hpp"

namespace vl::engine {

struct X11ErrorReport {
  std::string text;  // the library's description, or "(XGetErrorText unavailable)"
  std::uint8_t error_code = 0;
  std::uint8_t request_code = 0;  // major opcode of the failed request
  friend bool operator==(const X11ErrorReport&, const X11ErrorReport&) = default;
};

// Installs the handlers once per process; later calls do nothing. Never fails.
void install_x11_error_handler();

// Gives `display` (an Xlib Display*) the exit handler that returns; false when libX11 lacks
// XSetIOErrorExitHandler. Unguard it before the display's memory is freed by XCloseDisplay.
bool guard_x11_display(void* display);
void unguard_x11_display(void* display);

// The cause of the first lost X connection, e.g. `X11: lost the connection to X server ":1"`;
// nullopt while none was lost.
std::optional<std::string> x11_connection_lost();

// The pid file the handler removes when it has to end the process itself (nullopt: none).
// Set before any X connection is opened.
void set_x11_pid_file(std::optional<std::filesystem::path> pid_file);

// Fills (a sender) or empties (nullopt) the process-wide sink; the previous sender is dropped.
void set_x11_error_sink(std::optional<runtime::Sender<X11ErrorReport>> sink);
// Whether a sink is set (for checks).
bool x11_error_sink_filled();

// What the handler does with one error once it has its text: the standard-error line, then a
// report offered to the sink without waiting (dropped when the sink is busy, empty or full).
// Exposed so the line and the drops can be tested without an X server.
void handle_x11_error(std::string text, std::uint8_t error_code, std::uint8_t request_code,
                      unsigned long resource_id);

// The standard-error line for one error, line feed included.
std::string x11_error_line(std::uint8_t error_code, std::uint8_t request_code,
                           unsigned long resource_id, std::string_view text);

}  // namespace vl::engine
