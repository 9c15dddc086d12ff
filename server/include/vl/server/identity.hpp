// Pure helpers of the admission step: display names, admin tokens, voice tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::server {

inline constexpr std::size_t kMaxDisplayNameChars = 32;
inline constexpr std::string_view kGuestName = "guest";

// Trims Unicode white space at both ends, drops '#', C0 controls and 127..159, keeps at most
// 32 kept characters; "guest" when nothing is left. Invalid UTF-8 sequences count as dropped.
std::string sanitize_display_name(std::string_view name);

// 64 lower-case hex digits of the SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

// True when the token is not empty and its SHA-256 hex matches one of the hashes
// (ASCII case ignored). Every hash is compared in full, in constant time per hash.
bool is_admin_token(const std::vector<std::string>& hashes, std::string_view token);

// 8 bytes from /dev/urandom as a little-endian integer; the error text names the failed step
// ("open /dev/urandom" or "read urandom").
std::expected<std::uint64_t, std::string> random_token();

std::string_view banned_text();

}  // namespace vl::server
