// Display names, admin tokens and voice tokens.
#include "vl/server/identity.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "vl/runtime/utf8.hpp"
#include "vl/server/text.hpp"

namespace vl::server {
namespace {

// Strips the hash sign, the C0 controls below 32, and DEL with the C1 controls, 127 to 159.
bool dropped_from_name(char32_t c) {
  return c == U'#' || c < 32 || (c >= 127 && c <= 159);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

// The length limit counts characters that were kept, not bytes, so a dropped character uses up
// none of it. If nothing survives, the guest name is returned, so the result is not empty merely
// because the input was.
std::string sanitize_display_name(std::string_view name) {
  const std::string_view trimmed = unicode_trim(name);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < trimmed.size() && kept < kMaxDisplayNameChars;) {
    const runtime::Utf8Char c = runtime::read_utf8(trimmed, i);
    // Bytes that form no UTF-8 sequence are skipped one step at a time, and the rest of the name
    // is still read.
    if (c.kind != runtime::Utf8Kind::NoSequence && !dropped_from_name(c.value)) {
      out.append(trimmed.substr(i, c.length));
      ++kept;
    }
    i += c.length;
  }
  if (out.empty()) return std::string(kGuestName);
  return out;
}

// Two lower-case digits per byte, high half first: 0xA3 becomes "a3", and 32 bytes give 64
// characters.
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

// The stored hashes are hex text and may be in either case, since each character is lowered before
// it is compared with the lower-case digest. An entry of another length cannot match and is passed
// over.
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
    // End of file counts as a failure too; treating zero bytes as progress would loop forever.
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(std::string("read urandom"));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::uint64_t value = 0;
  // The first byte read is the lowest: bytes 01 02 followed by zeros give 0x0201, or 513.
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::string_view banned_text() {
  return "this client is banned from the server";
}

}  // namespace vl::server
