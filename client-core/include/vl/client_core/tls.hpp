// TLS and QUIC settings of the client's control connection.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl/quic/config.hpp"

namespace vl::client_core {

// A configuration failure; the connection reports it as its "tls: {}" error.
struct TlsConfigError {
  std::string text;
  const std::string& message() const { return text; }
};

// Installs the process-wide TLS provider (TLS 1.3 suites AES-256-GCM, AES-128-GCM,
// ChaCha20-Poly1305; groups X25519, P-256, P-384). A second call, or one racing the embedded
// server's, leaves the first in place and reports nothing.
void install_crypto_provider();

// The verifier used when no root certificates are configured: it accepts every server
// certificate for every name. TLS 1.3 still has the server prove it holds the certificate's key.
struct SkipVerify {
  bool verify_server_cert() const { return true; }
  bool verify_tls12_signature() const { return true; }
  bool verify_tls13_signature() const { return true; }
  // The ten signature schemes offered, in order of preference.
  std::vector<std::string_view> supported_verify_schemes() const;
  bool requires_raw_public_keys() const { return false; }
  std::vector<std::string> root_hint_subjects() const { return {}; }
};

// The crypto half of a client configuration: trust and the one application protocol.
struct ClientCryptoConfig {
  vl::quic::ClientTrust trust;
  std::string alpn;
  std::optional<SkipVerify> skip_verify;  // set when every certificate is accepted
};

// Roots from the PEM texts (certificate sections only; others skipped), or SkipVerify when none
// are given. Fails with "parse cert: {}", "add root: {}", a no-certificates text or
// "quic config: {}".
std::expected<ClientCryptoConfig, TlsConfigError> client_crypto_config(
    const std::optional<std::vector<std::string>>& root_pems, std::span<const std::uint8_t> alpn);

// Keep-alive and maximum idle timeout (whole milliseconds, rounded down). Fails with
// "max_idle_timeout: {}" when the timeout reaches 2^62 ms.
std::expected<vl::quic::TransportConfig, TlsConfigError> client_transport_config(
    vl::quic::Duration keep_alive, vl::quic::Duration idle_timeout);

// Both of the above, first failure wins.
std::expected<vl::quic::ClientConfig, TlsConfigError> quic_client_config(
    const std::optional<std::vector<std::string>>& root_pems, std::span<const std::uint8_t> alpn,
    vl::quic::Duration keep_alive, vl::quic::Duration idle_timeout);

}  // namespace vl::client_core

template <>
struct fmt::formatter<vl::client_core::SkipVerify> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vl::client_core::SkipVerify&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("SkipVerify", ctx);
  }
};
