/*
 * Recovers a client's TLS offer from its first QUIC datagram by doing what a server does on
 * receipt. The bytes pass through three stages: decrypt_initial lifts header protection and opens
 * the packet, crypto_data joins the CRYPTO frames, and read_client_initial walks the ClientHello
 * and its extensions. The stages read their input through Reader, whose views point into the
 * caller's buffer or the previous stage's result, so that storage must stay alive while they are
 * in use. A stage that fails returns a text, and the later ones do not run.
 */
#include "support/client_hello.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstring>

namespace vl::client_core::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A bounds-checked reader over one buffer; any read past the end sets `bad`.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  bool bad = false;

  // Once set, `bad` also makes reads fail that would fit, so a run of fields can be read unchecked
  // and tested once at the end. The subtraction cannot wrap, since `pos` moves only after a
  // successful check.
  bool has(std::size_t n) {
    if (in.size() - pos < n) bad = true;
    return !bad;
  }
  std::uint64_t uint(std::size_t n) {
    if (!has(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in[pos++];
    return v;
  }
  // A failed read gives an empty view and leaves `pos` where it was. In bytes(uint(1)) a cut
  // length reads as 0 and still ends here with `bad` set.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!has(n)) return {};
    auto out = in.subspan(pos, n);
    pos += n;
    return out;
  }
  // QUIC variable-length integer: the top two bits give its length (RFC 9000, 16).
  std::uint64_t varint() {
    if (!has(1)) return 0;
    // The prefix 0 to 3 gives 1, 2, 4 or 8 bytes. For 0x44 0xd2 the prefix is 1, so two bytes are
    // read: 0x04 remains of the first, and 0x04d2 is 1234.
    const std::size_t len = std::size_t{1} << (in[pos] >> 6);
    if (!has(len)) return 0;
    std::uint64_t v = in[pos++] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[pos++];
    return v;
  }
  bool done() const { return pos == in.size(); }
};

// Reads big-endian pairs: 13 02 13 01 gives 0x1302, 0x1301. A single byte left at the end is
// ignored.
std::vector<std::uint16_t> u16_list(std::span<const std::uint8_t> b) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2)
    out.push_back(static_cast<std::uint16_t>((b[i] << 8) | b[i + 1]));
  return out;
}

// Copies nothing, so the bytes must outlive the datum. The cast is there because gnutls_datum_t
// has no const form; the datums made here serve only as input.
gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// HKDF-Expand-Label of TLS 1.3 with an empty context (RFC 8446, 7.1).
Bytes expand_label(const Bytes& secret, const std::string& label, std::size_t len) {
  const std::string full = "tls13 " + label;
  // Output length in two bytes, label length, label, then a zero for the empty context. For "quic
  // key" and 16 bytes this is 00 10 0e, the 14 characters "tls13 quic key", and 00.
  Bytes info = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
                static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  Bytes out(len);
  const gnutls_datum_t key = datum(secret);
  const gnutls_datum_t inf = datum(info);
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &inf, out.data(), len) != 0) return {};
  return out;
}

struct InitialKeys {
  Bytes key, iv, hp;
};

// Extracts a secret from the connection id, expands it to the client's secret, and expands that to
// key, IV and header protection key. A failed extract leaves all three empty, which the caller
// detects by `hp`.
InitialKeys client_initial_keys(std::span<const std::uint8_t> dcid) {
  static const std::uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  Bytes initial(32);
  const gnutls_datum_t ikm = datum(dcid);
  const gnutls_datum_t salt = datum(kSalt);
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial.data()) != 0) return {};
  const Bytes client = expand_label(initial, "client in", 32);
  return {expand_label(client, "quic key", 16), expand_label(client, "quic iv", 12),
          expand_label(client, "quic hp", 16)};
}

// AES-128 of one block: CBC with a zero IV over a single block is ECB.
std::optional<std::array<std::uint8_t, 16>> aes_block(const Bytes& key,
                                                      std::span<const std::uint8_t> block) {
  std::array<std::uint8_t, 16> zero{}, out{};
  gnutls_cipher_hd_t h = nullptr;
  const gnutls_datum_t k = datum(key);
  const gnutls_datum_t iv = datum(zero);
  // `block` must hold at least 16 bytes, because the encrypt call below reads that many whatever
  // the span's size.
  if (gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, &iv) != 0) return std::nullopt;
  const int rv = gnutls_cipher_encrypt2(h, block.data(), 16, out.data(), out.size());
  gnutls_cipher_deinit(h);
  if (rv != 0) return std::nullopt;
  return out;
}

std::expected<Bytes, std::string> decrypt_initial(std::span<const std::uint8_t> dgram) {
  Reader r{dgram};
  const std::uint8_t first = static_cast<std::uint8_t>(r.uint(1));
  // The low four bits are still masked at this point, so only the high four are compared: 0xc0 to
  // 0xcf all pass.
  if ((first & 0xf0) != 0xc0) return std::unexpected("not a long-header Initial packet");
  if (r.uint(4) != 1) return std::unexpected("not QUIC version 1");
  const auto dcid = r.bytes(r.uint(1));
  (void)r.bytes(r.uint(1));   // source connection id
  (void)r.bytes(r.varint());  // token
  // Counts the packet number and the sealed payload together, so whatever follows in the datagram
  // lies outside this packet.
  const std::size_t length = r.varint();
  const std::size_t pn_offset = r.pos;
  // The 20 bytes are the longest packet number, 4, plus the 16-byte sample that header protection
  // needs. `r.bad` covers all header reads above at once.
  if (r.bad || dgram.size() < pn_offset + 20 || dgram.size() - pn_offset < length)
    return std::unexpected("cut header");

  const InitialKeys keys = client_initial_keys(dcid);
  if (keys.hp.empty()) return std::unexpected("key derivation failed");
  // The sample starts 4 bytes after the packet number's start whatever its real length, because
  // that length is itself masked. With pn_offset 18 it is bytes 22 to 37.
  const auto mask = aes_block(keys.hp, dgram.subspan(pn_offset + 4, 16));
  if (!mask) return std::unexpected("header protection failed");
  // Works on a copy with room for a 4-byte packet number, trimmed once the length is known. The
  // unmasked header is the AEAD's associated data, so it must end exactly at the packet number.
  Bytes header(dgram.begin(), dgram.begin() + static_cast<std::ptrdiff_t>(pn_offset + 4));
  header[0] ^= (*mask)[0] & 0x0f;
  // The first byte must be unmasked before this: its low two bits hold the length minus one, so 1
  // means two bytes.
  const std::size_t pn_len = (header[0] & 0x03) + 1;
  header.resize(pn_offset + pn_len);
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    header[pn_offset + i] ^= (*mask)[1 + i];
    pn = (pn << 8) | header[pn_offset + i];
  }

  Bytes nonce = keys.iv;
  // XORs the packet number into the IV's right end: number 2 changes only nonce[11], and nonce[0]
  // to nonce[3] stay as derived.
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  const auto sealed = dgram.subspan(pn_offset + pn_len, length - pn_len);
  Bytes plain(sealed.size());
  // Goes in as the buffer's capacity and comes back as the plaintext's length, which is 16 less
  // than `sealed` because the tag is checked and dropped.
  std::size_t plain_len = plain.size();
  gnutls_aead_cipher_hd_t h = nullptr;
  const gnutls_datum_t k = datum(keys.key);
  if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k) != 0)
    return std::unexpected("aead init failed");
  const int rv =
      gnutls_aead_cipher_decrypt(h, nonce.data(), nonce.size(), header.data(), header.size(), 16,
                                 sealed.data(), sealed.size(), plain.data(), &plain_len);
  gnutls_aead_cipher_deinit(h);
  if (rv != 0) return std::unexpected(std::string("decrypt: ") + gnutls_strerror(rv));
  plain.resize(plain_len);
  return plain;
}

// The CRYPTO stream's bytes from offset 0, put together from the packet's frames.
std::expected<Bytes, std::string> crypto_data(const Bytes& payload) {
  Reader r{payload};
  Bytes out;
  while (!r.done() && !r.bad) {
    const std::uint64_t type = r.varint();
    // PADDING is a single zero byte with no length, so a padded tail passes here once per byte.
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type != 0x06) return std::unexpected("unexpected frame type " + std::to_string(type));
    const std::size_t offset = r.varint();
    const auto data = r.bytes(r.varint());
    if (r.bad) break;
    // Frames may arrive in any order. One at offset 100 with 50 bytes grows `out` to 150, and a
    // later one at offset 0 with 100 bytes fills the front.
    if (out.size() < offset + data.size()) out.resize(offset + data.size());
    std::memcpy(out.data() + offset, data.data(), data.size());
  }
  if (r.bad) return std::unexpected("cut frame");
  return out;
}

void read_transport_parameters(std::span<const std::uint8_t> b, ClientHelloOffer& offer) {
  Reader r{b};
  while (!r.done() && !r.bad) {
    const std::uint64_t id = r.varint();
    // Each value gets its own reader, so an unknown id is skipped by its length and the varint
    // cannot run into the next parameter.
    Reader value{r.bytes(r.varint())};
    if (id == 0x01) offer.max_idle_timeout_ms = value.varint();
  }
}

}  // namespace

std::expected<ClientHelloOffer, std::string> read_client_initial(
    std::span<const std::uint8_t> datagram) {
  auto payload = decrypt_initial(datagram);
  if (!payload) return std::unexpected(payload.error());
  auto crypto = crypto_data(*payload);
  if (!crypto) return std::unexpected(crypto.error());

  Reader r{*crypto};
  if (r.uint(1) != 0x01) return std::unexpected("not a ClientHello");
  Reader hello{r.bytes(r.uint(3))};
  // The three-byte length may exceed the CRYPTO bytes this one packet carried, and the read above
  // then sets `bad`.
  if (r.bad) return std::unexpected("ClientHello continues in a later packet");
  ClientHelloOffer offer;
  hello.uint(2);               // legacy_version
  hello.bytes(32);             // random
  hello.bytes(hello.uint(1));  // legacy_session_id
  offer.cipher_suites = u16_list(hello.bytes(hello.uint(2)));
  hello.bytes(hello.uint(1));  // compression methods
  Reader ext{hello.bytes(hello.uint(2))};
  while (!ext.done() && !ext.bad) {
    const auto type = ext.uint(2);
    // The extension is consumed here in full, so a case may stop reading early without shifting
    // the next one.
    Reader body{ext.bytes(ext.uint(2))};
    switch (type) {
      case 0x000a:
        offer.groups = u16_list(body.bytes(body.uint(2)));
        break;
      case 0x000d:
        offer.signature_schemes = u16_list(body.bytes(body.uint(2)));
        break;
      case 0x002b:
        // This list has a one-byte length, unlike the two-byte lengths of the others.
        offer.versions = u16_list(body.bytes(body.uint(1)));
        break;
      case 0x0033: {
        Reader shares{body.bytes(body.uint(2))};
        while (!shares.done() && !shares.bad) {
          offer.key_share_groups.push_back(static_cast<std::uint16_t>(shares.uint(2)));
          // Steps over the public key; only the group is kept, in the client's order.
          shares.bytes(shares.uint(2));
        }
        break;
      }
      case 0x0010: {
        Reader list{body.bytes(body.uint(2))};
        while (!list.done() && !list.bad) {
          const auto name = list.bytes(list.uint(1));
          offer.alpn.emplace_back(name.begin(), name.end());
        }
        break;
      }
      case 0x0039:
        // Transport parameters have no outer length, so the whole extension body is passed on.
        read_transport_parameters(body.in, offer);
        break;
      default:
        break;
    }
  }
  if (hello.bad || ext.bad) return std::unexpected("malformed ClientHello");
  return offer;
}

}  // namespace vl::client_core::test
