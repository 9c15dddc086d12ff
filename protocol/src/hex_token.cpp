/*
 * Converts a 16-byte token to 32 lowercase hex digits and back, high half of a byte first, so A5
 * becomes a5. Parsing takes both cases but no prefix, spaces or other length.
 */
#include "vl/protocol/hex_token.hpp"

namespace vl::protocol {

std::string hex_token(std::span<const std::uint8_t, 16> token) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < token.size(); ++i) {
    out[2 * i] = kDigits[token[i] >> 4];
    out[2 * i + 1] = kDigits[token[i] & 0x0f];
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<ClientToken> parse_hex_token(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  ClientToken token{};
  for (std::size_t i = 0; i < token.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    // hex_digit gives -1 for anything else; tested before the shift so that it cannot end up in
    // the token.
    if (high < 0 || low < 0) return std::nullopt;
    token[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return token;
}

}  // namespace vl::protocol
