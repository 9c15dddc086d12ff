// Message helpers for the server tests: readable ServerMessage failures and Hello builders.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "vl/protocol/format.hpp"
#include "vl/protocol/records.hpp"

namespace vl::protocol {
// Readable failures.
inline void PrintTo(const ServerMessage& m, std::ostream* os) {
  *os << fmt::format("{}", m);
}
}  // namespace vl::protocol

namespace vl::server::test {

// A client token with every byte `b`.
inline protocol::ClientToken token_of(std::uint8_t b) {
  protocol::ClientToken t{};
  t.fill(b);
  return t;
}

inline protocol::client::Hello hello(std::string name, std::uint8_t token_byte = 1,
                                     std::optional<std::string> admin = std::nullopt,
                                     std::uint32_t version = 4) {
  return protocol::client::Hello{version, token_of(token_byte), std::move(name), std::nullopt,
                                 std::move(admin)};
}

}  // namespace vl::server::test
