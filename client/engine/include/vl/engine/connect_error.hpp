#pragma once
// Why a session could not be set up, or ended because reconnecting gave up. Each kind carries the
// technical data of the failure; the user sees its German title and explanation.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>

#include "vl/protocol/codec_error.hpp"
#include "vl/protocol/describe.hpp"

namespace vl::engine {

namespace connect_error {
struct NotFound {
  std::string server;  // the address as the user typed it
  std::string lookup;  // why the name lookup failed
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
VL_DESCRIBE(NotFound, VL_FIELD(server), VL_FIELD(lookup));
struct Refused {
  std::string addr;
  std::string error;
  friend bool operator==(const Refused&, const Refused&) = default;
};
VL_DESCRIBE(Refused, VL_FIELD(addr), VL_FIELD(error));
struct Timeout {
  std::string addr;
  friend bool operator==(const Timeout&, const Timeout&) = default;
};
VL_DESCRIBE(Timeout, VL_FIELD(addr));
struct WrongProtocol {
  std::string detail;
  friend bool operator==(const WrongProtocol&, const WrongProtocol&) = default;
};
VL_DESCRIBE(WrongProtocol, VL_FIELD(detail));
struct Rejected {
  std::string code;  // the name of the server's ErrorCode
  std::string message;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
VL_DESCRIBE(Rejected, VL_FIELD(code), VL_FIELD(message));
struct Tls {
  std::string detail;
  friend bool operator==(const Tls&, const Tls&) = default;
};
VL_DESCRIBE(Tls, VL_FIELD(detail));
struct Other {
  std::string detail;
  friend bool operator==(const Other&, const Other&) = default;
};
VL_DESCRIBE(Other, VL_FIELD(detail));
}  // namespace connect_error

// Variant order is fixed: NotFound, Refused, Timeout, WrongProtocol, Rejected, Tls, Other.
using ConnectErrorKind =
    std::variant<connect_error::NotFound, connect_error::Refused, connect_error::Timeout,
                 connect_error::WrongProtocol, connect_error::Rejected, connect_error::Tls,
                 connect_error::Other>;

// The short German title of a kind ("Server nicht gefunden", ...); a static text.
std::string_view connect_error_title(const ConnectErrorKind& kind);
// The German explanation; only NotFound (the address) and Rejected (the server's text) put their
// data into it, the other kinds have fixed texts.
std::string connect_error_text(const ConnectErrorKind& kind);
// The display text: "{title}: {explanation}", used in the log, telemetry and notices.
std::string connect_error_display(const ConnectErrorKind& kind);
// The variant name with its technical data, e.g. Timeout { addr: "10.0.0.1:5000" }.
std::string connect_error_debug(const ConnectErrorKind& kind);

}  // namespace vl::engine

// "{}" gives the display text, "{:?}" the variant with its data.
template <>
struct fmt::formatter<vl::engine::ConnectErrorKind> : vl::protocol::DebugFlagFormatter {
  auto format(const vl::engine::ConnectErrorKind& k, fmt::format_context& ctx) const {
    const std::string text =
        debug ? vl::engine::connect_error_debug(k) : vl::engine::connect_error_display(k);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
