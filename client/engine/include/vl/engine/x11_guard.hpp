#pragma once
// Keeps X protocol errors from ending the process. Xlib's default handler prints the error and
// exits; the window toolkit and the global hotkey both talk X, and a refused key grab must not
// end the client. Each error becomes one line on standard error and, when the engine has
// registered a sink, an X11ErrorReport on its channel. libX11 is loaded at run time, so the
// program also starts where it is missing (then there is no guard and nothing is reported).

#include <cstdint>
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

// Installs the handler once per process; later calls do nothing. Never fails.
void install_x11_error_handler();

// Fills (a sender) or empties (nullopt) the process-wide sink; the previous sender is dropped.
void set_x11_error_sink(std::optional<runtime::Sender<X11ErrorReport>> sink);

// What the handler does with one error once it has its text: the standard-error line, then a
// report offered to the sink without waiting (dropped when the sink is busy, empty or full).
// Exposed so the line and the drops can be tested without an X server.
void handle_x11_error(std::string text, std::uint8_t error_code, std::uint8_t request_code,
                      unsigned long resource_id);

// The standard-error line for one error, line feed included.
std::string x11_error_line(std::uint8_t error_code, std::uint8_t request_code,
                           unsigned long resource_id, std::string_view text);

}  // namespace vl::engine
