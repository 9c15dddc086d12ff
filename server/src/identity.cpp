#include "vl/server/identity.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vl::server {
namespace {

// One decoded scalar value and the bytes it took. Invalid input yields one byte with ok=false.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool ok;
};

Decoded decode_one(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1, false};
  }
  if (i + len > s.size()) return {0xFFFD, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool dropped_from_name(char32_t c) {
  return c == U'#' || c < 32 || (c >= 127 && c <= 159);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

std::string_view unicode_trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_one(text, begin);
    if (!d.ok || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  // Walk forward to find the end of the last non-white-space character.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto d = decode_one(text, i);
    i += d.len;
    if (!d.ok || !is_white_space(d.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
    const std::size_t next = i + decode_one(text, i).len;
    if (next > max_bytes) break;
    i = next;
  }
  return text.substr(0, i);
}

std::string sanitize_display_name(std::string_view name) {
  const std::string_view trimmed = unicode_trim(name);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < trimmed.size() && kept < kMaxDisplayNameChars;) {
    const auto d = decode_one(trimmed, i);
    if (d.ok && !dropped_from_name(d.cp)) {
      out.append(trimmed.substr(i, d.len));
      ++kept;
    }
    i += d.len;
  }
  if (out.empty()) return std::string(kGuestName);
  return out;
}

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

bool is_admin_token(const std::vector<std::string>& hashes, std::string_view token) {
  if (token.empty()) return false;
  const std::string hex = sha256_hex(token);
  bool matched = false;
  for (const auto& hash : hashes) {
    if (hash.size() != hex.size()) continue;
    // No early exit: the time taken does not depend on where the texts differ.
    unsigned diff = 0;
    for (std::size_t i = 0; i < hex.size(); ++i) {
      diff |= static_cast<unsigned>(ascii_lower(hash[i]) ^ hex[i]);
    }
    matched = matched || (diff == 0);
  }
  return matched;
}

std::expected<std::uint64_t, std::string> random_token() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("open /dev/urandom"));
  std::array<unsigned char, 8> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(std::string("read urandom"));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::string_view banned_text() {
  return "this client is banned from the server";
}

}  // namespace vl::server
