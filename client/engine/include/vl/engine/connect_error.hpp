#pragma once
// Why a session could not be set up, or ended because reconnecting gave up. Each kind carries the
// technical data of the failure; the user sees its German title and explanation.

#include <string>
#include <variant>

namespace vl::engine {

namespace connect_error {
struct NotFound {
  std::string server;  // the address as the user typed it
  std::string lookup;  // why the name lookup failed
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
struct Refused {
  std::string addr;
  std::string error;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Timeout {
  std::string addr;
  friend bool operator==(const Timeout&, const Timeout&) = default;
};
struct WrongProtocol {
  std::string detail;
  friend bool operator==(const WrongProtocol&, const WrongProtocol&) = default;
};
struct Rejected {
  std::string code;  // the name of the server's ErrorCode
  std::string message;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Tls {
  std::string detail;
  friend bool operator==(const Tls&, const Tls&) = default;
};
struct Other {
  std::string detail;
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace connect_error

// Variant order is fixed: NotFound, Refused, Timeout, WrongProtocol, Rejected, Tls, Other.
using ConnectErrorKind =
    std::variant<connect_error::NotFound, connect_error::Refused, connect_error::Timeout,
                 connect_error::WrongProtocol, connect_error::Rejected, connect_error::Tls,
                 connect_error::Other>;

}  // namespace vl::engine
