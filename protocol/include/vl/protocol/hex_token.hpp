#pragma once
// The text form of a client identity token, as the settings file stores it and the server keys
// its identities and bans by it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vl/protocol/records.hpp"

namespace vl::protocol {

// The 32 lower-case hex digits of a token, two per byte, high digit first.
std::string hex_token(std::span<const std::uint8_t, 16> token);

// The token written as exactly 32 hex digits (either case); nullopt for any other text.
std::optional<ClientToken> parse_hex_token(std::string_view text);

}  // namespace vl::protocol
