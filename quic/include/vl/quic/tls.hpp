// TLS 1.3 material for QUIC on GnuTLS: the process-wide priority, PEM sections, X.509
// generation and the credentials a client or server endpoint is configured with.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::quic {

// The one GnuTLS priority string every session uses (TLS 1.3 suites, groups, signatures).
extern const char* const kPriority;

// Builds the process-wide priority once (std::call_once); later calls do nothing.
// Returns the GnuTLS error text when the priority string is refused.
std::expected<void, std::string> install_crypto_provider();

// One "-----BEGIN <label>-----" ... "-----END <label>-----" section, base64-decoded.
struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

// Every PEM section of the text in order. Fails with a reader text on a section without its
// END line or with a body that is not valid base64. Text outside sections is ignored.
std::expected<std::vector<PemSection>, std::string> read_pem(std::string_view text);

// PEM text of one DER body under the given label.
std::string write_pem(std::string_view label, std::span<const std::uint8_t> der);

// A certificate chain (DER, leaf first) and its private key (DER: PKCS#1, SEC1 or PKCS#8).
struct TlsMaterial {
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint8_t> key;
};

// A fresh ECDSA P-256 key and a self-signed certificate (SHA-256) carrying the given DNS names
// as subject alternative names in order; the key is PKCS#8. Fails with the GnuTLS text.
std::expected<TlsMaterial, std::string> generate_self_signed(
    std::span<const std::string> dns_names);

// Checks that the DER is an X.509 certificate GnuTLS can import; fails with its text.
std::expected<void, std::string> check_certificate_der(std::span<const std::uint8_t> der);
// Checks that the DER is a private key GnuTLS can import; fails with its text.
std::expected<void, std::string> check_private_key_der(std::span<const std::uint8_t> der);

namespace detail {
struct Credentials;
}

// Trust for a client: either every server certificate is accepted, or a root store against
// which the chain and the server name are checked. Shared by the connections that use it.
class ClientTrust {
 public:
  // Accepts any certificate for any name (the peer must still prove its key in TLS 1.3).
  static std::expected<ClientTrust, std::string> accept_any();
  // A root store with no certificates yet.
  static std::expected<ClientTrust, std::string> roots();
  // Adds a DER certificate to the root store; fails with the GnuTLS text.
  std::expected<void, std::string> add_root(std::span<const std::uint8_t> der);
  std::size_t root_count() const { return roots_; }
  bool verifies() const { return verify_; }
  const std::shared_ptr<detail::Credentials>& credentials() const { return cred_; }

 private:
  std::shared_ptr<detail::Credentials> cred_;
  bool verify_ = false;
  std::size_t roots_ = 0;
};

// A server identity: the chain with its key, checked to belong together.
class ServerIdentity {
 public:
  // Fails with the GnuTLS text when the key or a certificate is unusable or they do not match.
  static std::expected<ServerIdentity, std::string> from_material(const TlsMaterial& material);
  const std::shared_ptr<detail::Credentials>& credentials() const { return cred_; }

 private:
  std::shared_ptr<detail::Credentials> cred_;
};

}  // namespace vl::quic
