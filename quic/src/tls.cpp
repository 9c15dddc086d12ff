/*
 * Turns PEM text and DER bytes into GnuTLS credentials and holds the cipher and version choice for
 * the QUIC connections. Certificates and keys travel as DER: read_pem extracts it,
 * generate_self_signed creates it, and ServerIdentity and ClientTrust import it into credentials.
 * The priority cache is built on first use and then shared by the process. GnuTLS return codes
 * become error strings through gtls_text, and single handles sit in Owned so that early returns
 * release them.
 */
#include "vl/quic/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <ctime>
#include <mutex>

#include "credentials.hpp"

namespace vl::quic {

// QUIC requires TLS 1.3 and forbids its middlebox compatibility mode, hence the version entries
// and the last flag. Each -ALL entry empties a list before the + entries refill it. TLS 1.3 does
// not sign handshakes with the SIGN-RSA-SHA schemes; they apply to signatures inside certificates.
const char* const kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:-SIGN-ALL:"
    "+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP521R1-SHA512:"
    "+SIGN-EDDSA-ED25519:+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-SHA256:+SIGN-RSA-SHA384:+SIGN-RSA-SHA512:"
    "%DISABLE_TLS13_COMPAT_MODE";

namespace {

std::once_flag g_priority_once;
gnutls_priority_t g_priority = nullptr;  // written once under g_priority_once, then read-only
int g_priority_error = 0;

// Runs once, through priority(). On failure the pointer is forced to null, which callers test, and
// the code stays in g_priority_error for the message.
void build_priority() {
  const char* err_pos = nullptr;
  g_priority_error = gnutls_priority_init(&g_priority, kPriority, &err_pos);
  if (g_priority_error != GNUTLS_E_SUCCESS) g_priority = nullptr;
}

std::string gtls_text(int rv) {
  return gnutls_strerror(rv);
}

// Frees a GnuTLS handle at scope end. The init functions write through &v; a handle that was not
// created stays null and is skipped. Copying is deleted because two owners would free it twice.
template <class T, void (*Free)(T)>
struct Owned {
  T v = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (v != nullptr) Free(v);
  }
};
using Crt = Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using Key = Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;

// Borrows the bytes without copying, so they must outlive the datum.
gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// Takes over a buffer GnuTLS allocated: copies it, frees it with gnutls_free and clears the
// pointer so it cannot be released again through d.
std::vector<std::uint8_t> take(gnutls_datum_t& d) {
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

std::expected<std::shared_ptr<detail::Credentials>, std::string> new_credentials() {
  auto c = std::make_shared<detail::Credentials>();
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred); rv != GNUTLS_E_SUCCESS)
    return std::unexpected(gtls_text(rv));
  return c;
}

}  // namespace

namespace detail {
gnutls_priority_t priority() {
  std::call_once(g_priority_once, build_priority);
  return g_priority;
}
}  // namespace detail

// Installs nothing beyond the priority cache; calling it early brings an unusable kPriority to
// light with its error text.
std::expected<void, std::string> install_crypto_provider() {
  if (detail::priority() == nullptr) return std::unexpected(gtls_text(g_priority_error));
  return {};
}

// Decodes the sections in order and skips text between them. Text without a BEGIN marker gives an
// empty list, not an error, while one bad section fails the whole call.
std::expected<std::vector<PemSection>, std::string> read_pem(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<PemSection> out;
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t label_start = pos + kBegin.size();
    std::size_t label_end = text.find(kDashes, label_start);
    std::size_t eol = text.find('\n', label_start);
    // The label must close on its own line. For "-----BEGIN CERTIFICATE-----" the label starts at
    // offset 11 and ends at the next dashes; a newline before them means the marker is broken.
    if (label_end == std::string_view::npos || (eol != std::string_view::npos && eol < label_end))
      return std::unexpected("malformed BEGIN line");
    std::string label(text.substr(label_start, label_end - label_start));
    std::string end_line = "-----END " + label + "-----";
    std::size_t end = text.find(end_line, label_end);
    if (end == std::string_view::npos) return std::unexpected("missing END line for " + label);
    std::size_t section_end = end + end_line.size();
    std::string section(text.substr(pos, section_end - pos));
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(section.data()),
                      static_cast<unsigned>(section.size())};
    gnutls_datum_t der{nullptr, 0};
    if (int rv = gnutls_pem_base64_decode2(label.c_str(), &in, &der); rv != GNUTLS_E_SUCCESS)
      return std::unexpected(gtls_text(rv));
    out.push_back(PemSection{std::move(label), take(der)});
    pos = section_end;
  }
  return out;
}

std::string write_pem(std::string_view label, std::span<const std::uint8_t> der) {
  // The C call needs a terminated string, which a string_view does not promise.
  std::string l(label);
  gnutls_datum_t in = datum(der);
  gnutls_datum_t out{nullptr, 0};
  if (gnutls_pem_base64_encode2(l.c_str(), &in, &out) != GNUTLS_E_SUCCESS) return {};
  std::string s(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

// Each GnuTLS step runs only while rv is 0, so the first failure skips the later ones and its code
// reaches the check at the end.
std::expected<TlsMaterial, std::string> generate_self_signed(
    std::span<const std::string> dns_names) {
  Key key;
  Crt crt;
  int rv = gnutls_x509_privkey_init(&key.v);
  if (rv == 0)
    rv = gnutls_x509_privkey_generate2(
        key.v, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0);
  if (rv == 0) rv = gnutls_x509_crt_init(&crt.v);
  if (rv == 0) rv = gnutls_x509_crt_set_version(crt.v, 3);
  std::uint8_t serial[16];
  if (rv == 0) rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // DER integers are signed, so the top bit is cleared to keep the serial positive: 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  if (rv == 0) rv = gnutls_x509_crt_set_serial(crt.v, serial, sizeof serial);
  const std::time_t now = std::time(nullptr);
  // Starting an hour back lets a peer whose clock runs slightly behind accept a fresh certificate.
  if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt.v, now - 3600);
  if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt.v, now + 3600L * 24 * 365 * 10);
  static constexpr char kCn[] = "voice-lumna";
  if (rv == 0)
    rv = gnutls_x509_crt_set_dn_by_oid(crt.v, GNUTLS_OID_X520_COMMON_NAME, 0, kCn, sizeof kCn - 1);
  for (const auto& name : dns_names) {
    if (rv != 0) break;
    rv = gnutls_x509_crt_set_subject_alt_name(crt.v, GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()),
                                              GNUTLS_FSAN_APPEND);
  }
  if (rv == 0) rv = gnutls_x509_crt_set_key(crt.v, key.v);
  if (rv == 0) rv = gnutls_x509_crt_set_key_usage(crt.v, GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rv == 0) rv = gnutls_x509_crt_set_basic_constraints(crt.v, 0, -1);
  // Subject and issuer are the same certificate, which makes it self-signed. Signing comes last
  // because the signature covers the fields set above.
  if (rv == 0) rv = gnutls_x509_crt_sign2(crt.v, crt.v, key.v, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t crt_der{nullptr, 0};
  gnutls_datum_t key_der{nullptr, 0};
  if (rv == 0) rv = gnutls_x509_crt_export2(crt.v, GNUTLS_X509_FMT_DER, &crt_der);
  if (rv == 0)
    rv = gnutls_x509_privkey_export2_pkcs8(key.v, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                           &key_der);
  if (rv != 0) {
    // The key export is the last step, so on failure only the certificate buffer can be filled.
    gnutls_free(crt_der.data);
    return std::unexpected(gtls_text(rv));
  }
  TlsMaterial m;
  m.chain.push_back(take(crt_der));
  m.key = take(key_der);
  return m;
}

std::expected<void, std::string> check_certificate_der(std::span<const std::uint8_t> der) {
  Crt crt;
  gnutls_datum_t d = datum(der);
  int rv = gnutls_x509_crt_init(&crt.v);
  if (rv == 0) rv = gnutls_x509_crt_import(crt.v, &d, GNUTLS_X509_FMT_DER);
  if (rv != 0) return std::unexpected(gtls_text(rv));
  return {};
}

std::expected<void, std::string> check_private_key_der(std::span<const std::uint8_t> der) {
  Key key;
  gnutls_datum_t d = datum(der);
  int rv = gnutls_x509_privkey_init(&key.v);
  if (rv == 0) rv = gnutls_x509_privkey_import(key.v, &d, GNUTLS_X509_FMT_DER);
  if (rv != 0) return std::unexpected(gtls_text(rv));
  return {};
}

std::expected<ClientTrust, std::string> ClientTrust::accept_any() {
  auto c = new_credentials();
  if (!c) return std::unexpected(c.error());
  ClientTrust t;
  t.cred_ = std::move(*c);
  return t;
}

std::expected<ClientTrust, std::string> ClientTrust::roots() {
  auto t = accept_any();
  if (t) t->verify_ = true;
  return t;
}

std::expected<void, std::string> ClientTrust::add_root(std::span<const std::uint8_t> der) {
  Crt crt;
  gnutls_datum_t d = datum(der);
  int rv = gnutls_x509_crt_init(&crt.v);
  if (rv == 0) rv = gnutls_x509_crt_import(crt.v, &d, GNUTLS_X509_FMT_DER);
  if (rv == 0) rv = gnutls_certificate_set_x509_trust(cred_->cred, &crt.v, 1);
  // The trust call returns the number of certificates added, so a positive rv is success.
  if (rv < 0) return std::unexpected(gtls_text(rv));
  ++roots_;
  return {};
}

std::expected<ServerIdentity, std::string> ServerIdentity::from_material(
    const TlsMaterial& material) {
  if (material.chain.empty()) return std::unexpected("no certificate");
  auto c = new_credentials();
  if (!c) return std::unexpected(c.error());
  std::vector<gnutls_x509_crt_t> crts(material.chain.size(), nullptr);
  // Slots start as null and the import loop stops at the first failure, so the untouched ones are
  // skipped. It runs on success too, since the credentials do not take these handles over.
  auto free_crts = [&crts] {
    for (auto* p : crts)
      if (p != nullptr) gnutls_x509_crt_deinit(p);
  };
  int rv = 0;
  for (std::size_t i = 0; i < crts.size() && rv == 0; ++i) {
    gnutls_datum_t d = datum(material.chain[i]);
    rv = gnutls_x509_crt_init(&crts[i]);
    if (rv == 0) rv = gnutls_x509_crt_import(crts[i], &d, GNUTLS_X509_FMT_DER);
  }
  Key key;
  if (rv == 0) rv = gnutls_x509_privkey_init(&key.v);
  gnutls_datum_t kd = datum(material.key);
  if (rv == 0) rv = gnutls_x509_privkey_import(key.v, &kd, GNUTLS_X509_FMT_DER);
  if (rv == 0)
    rv = gnutls_certificate_set_x509_key((*c)->cred, crts.data(),
                                         static_cast<unsigned>(crts.size()), key.v);
  free_crts();
  if (rv < 0) return std::unexpected(gtls_text(rv));
  ServerIdentity id;
  id.cred_ = std::move(*c);
  return id;
}

}  // namespace vl::quic
