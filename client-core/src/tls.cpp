/*
 * Builds the QUIC client configuration from PEM roots, ALPN bytes and two durations.
 * quic_client_config() joins the results of client_crypto_config() and client_transport_config(),
 * and the first failure ends the work. Errors carry a prefix naming the step, added through fail()
 * where the error arises and passed on unchanged after that.
 */
#include "vl/client_core/tls.hpp"

#include "vl/quic/tls.hpp"

namespace vl::client_core {
namespace {

std::unexpected<TlsConfigError> fail(std::string text) {
  return std::unexpected(TlsConfigError{std::move(text)});
}

// Starts from what ClientTrust::roots() gives and adds each CERTIFICATE section of each PEM text.
// One text may hold several certificates, and a single bad one fails the whole call.
std::expected<vl::quic::ClientTrust, TlsConfigError> root_store(
    const std::vector<std::string>& pems) {
  auto trust = vl::quic::ClientTrust::roots();
  if (!trust) return fail("add root: " + trust.error());
  for (const auto& text : pems) {
    auto sections = vl::quic::read_pem(text);
    if (!sections) return fail("parse cert: " + sections.error());
    for (const auto& s : *sections) {
      if (s.label != "CERTIFICATE") continue;  // keys, CRLs and the like
      if (auto r = trust->add_root(s.der); !r) return fail("add root: " + r.error());
    }
  }
  // Texts without a certificate section add nothing and raise no error themselves, so the count
  // catches them here.
  if (trust->root_count() == 0) return fail("no certificates found in the root PEM input");
  // trust is an expected, so its content has to be moved out explicitly.
  return std::move(*trust);
}

}  // namespace

void install_crypto_provider() {
  (void)vl::quic::install_crypto_provider();
}

std::vector<std::string_view> SkipVerify::supported_verify_schemes() const {
  return {
      "ECDSA_NISTP256_SHA256", "ECDSA_NISTP384_SHA384", "ECDSA_NISTP521_SHA512", "ED25519",
      "RSA_PSS_SHA256",        "RSA_PSS_SHA384",        "RSA_PSS_SHA512",        "RSA_PKCS1_SHA256",
      "RSA_PKCS1_SHA384",      "RSA_PKCS1_SHA512"};
}

std::expected<ClientCryptoConfig, TlsConfigError> client_crypto_config(
    const std::optional<std::vector<std::string>>& root_pems, std::span<const std::uint8_t> alpn) {
  ClientCryptoConfig cfg;
  // An absent list and an empty list differ: absent takes the else branch, while an empty one goes
  // through root_store() and its count check.
  if (root_pems) {
    auto trust = root_store(*root_pems);
    if (!trust) return std::unexpected(trust.error());
    cfg.trust = std::move(*trust);
  } else {
    auto trust = vl::quic::ClientTrust::accept_any();
    if (!trust) return fail("quic config: " + trust.error());
    cfg.trust = std::move(*trust);
    cfg.skip_verify.emplace();
  }
  cfg.alpn.assign(alpn.begin(), alpn.end());
  // The priority is what QUIC needs of the TLS layer: TLS 1.3 only, no middlebox compatibility.
  if (auto p = vl::quic::install_crypto_provider(); !p) return fail("quic config: " + p.error());
  return cfg;
}

std::expected<vl::quic::TransportConfig, TlsConfigError> client_transport_config(
    vl::quic::Duration keep_alive, vl::quic::Duration idle_timeout) {
  vl::quic::TransportConfig t;
  t.keep_alive = keep_alive.to_nanoseconds();
  // The idle timeout can be refused in the conversion to milliseconds; keep-alive is stored in
  // nanoseconds without such a check.
  auto ms = vl::quic::idle_timeout_ms(idle_timeout);
  if (!ms) return fail("max_idle_timeout: " + ms.error());
  t.max_idle_timeout_ms = *ms;
  return t;
}

std::expected<vl::quic::ClientConfig, TlsConfigError> quic_client_config(
    const std::optional<std::vector<std::string>>& root_pems, std::span<const std::uint8_t> alpn,
    vl::quic::Duration keep_alive, vl::quic::Duration idle_timeout) {
  auto crypto = client_crypto_config(root_pems, alpn);
  if (!crypto) return std::unexpected(crypto.error());
  auto transport = client_transport_config(keep_alive, idle_timeout);
  if (!transport) return std::unexpected(transport.error());
  return vl::quic::ClientConfig{std::move(crypto->trust), std::move(crypto->alpn), *transport};
}

}  // namespace vl::client_core
