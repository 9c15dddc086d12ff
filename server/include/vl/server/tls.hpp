// The server's TLS identity and its QUIC server configuration.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vl/quic/config.hpp"
#include "vl/quic/tls.hpp"

namespace vl::server {

// Where the certificate comes from: a fresh self-signed one (paths ignored) or two PEM files.
struct TlsSettings {
  std::string cert_path;
  std::string key_path;
  bool self_signed = true;
};

// Certificate chain (DER, leaf first) and private key (DER: PKCS#1, SEC1 or PKCS#8).
using TlsMaterial = vl::quic::TlsMaterial;

struct TlsError {
  enum class Kind : std::uint8_t { SelfSigned, ReadPem, ParsePem, TlsConfig, QuicCrypto };
  Kind kind;
  std::string path;  // ReadPem: the file
  std::string text;  // the library's or reader's text
  // "generate self-signed cert: {}", "read PEM file {}: {}", "parse PEM: {}",
  // "TLS configuration failed: {}", "QUIC crypto: {}".
  std::string message() const;
};

// Installs the process-wide TLS provider; an earlier installation (the client engine's) stays.
void install_server_crypto_provider();

// A new ECDSA P-256 key and a self-signed SHA-256 certificate for "localhost" and
// "voice-lumna"; one certificate, PKCS#8 key. Fails with SelfSigned.
std::expected<TlsMaterial, TlsError> generate_self_signed_cert();

// Self-signed when settings.self_signed, else the chain from cert_path and the first key of
// key_path (both files are read before either is parsed).
std::expected<TlsMaterial, TlsError> load_tls_material(const TlsSettings& settings);

// One server certificate, exactly one application protocol, and the maximum idle timeout in
// whole milliseconds (rounded down; 2^62 ms or more fails with QuicCrypto "max_idle_timeout: ").
// (vl::quic::Duration takes any std::chrono duration, or whole seconds plus nanoseconds.)
std::expected<vl::quic::ServerConfig, TlsError> server_quic_config(
    TlsMaterial material, std::span<const std::uint8_t> alpn, vl::quic::Duration idle_timeout);

}  // namespace vl::server

template <>
struct fmt::formatter<vl::server::TlsError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vl::server::TlsError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
