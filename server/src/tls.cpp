/*
 * Turns TLS settings into a QUIC server configuration in two steps: load_tls_material yields a
 * certificate chain and key, generated or read from PEM files, and server_quic_config joins them
 * with the ALPN and the idle timeout. A failing step returns a TlsError, and the first failure
 * ends the work. The error's kind tells which step failed and its text the cause; message() joins
 * them for display, with the path for file reads.
 */
#include "vl/server/tls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vl::server {
namespace {

std::unexpected<TlsError> fail(TlsError::Kind kind, std::string text, std::string path = {}) {
  return std::unexpected(TlsError{kind, std::move(path), std::move(text)});
}

// Owns one descriptor, so each return in read_file closes it. Copying is deleted because two
// owners would close the same number twice, perhaps after it was reused.
struct FileDescriptor {
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};

// POSIX reads, not a stream: libstdc++'s filebuf throws std::ios_failure from inside an
// istreambuf_iterator when a read fails after a good open (a directory gives EISDIR).
std::expected<std::string, TlsError> read_file(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    return fail(TlsError::Kind::ReadPem, std::generic_category().message(errno), path);
  }
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      // A signal interrupted the read before any byte came; nothing is lost, so it is tried again.
      if (errno == EINTR) continue;
      return fail(TlsError::Kind::ReadPem, std::generic_category().message(errno), path);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// The match is exact, so a key labelled "ENCRYPTED PRIVATE KEY" is passed over like any other
// section.
bool is_private_key(const std::string& label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// idle_ms arrives already converted, but its error is looked at last: a bad identity or a failed
// provider is reported before a bad timeout.
std::expected<vl::quic::ServerConfig, TlsError> make_config(
    const TlsMaterial& material, std::span<const std::uint8_t> alpn,
    std::expected<std::uint64_t, std::string> idle_ms) {
  auto identity = vl::quic::ServerIdentity::from_material(material);
  if (!identity) return fail(TlsError::Kind::TlsConfig, identity.error());
  if (auto p = vl::quic::install_crypto_provider(); !p)
    return fail(TlsError::Kind::QuicCrypto, p.error());
  if (!idle_ms) return fail(TlsError::Kind::QuicCrypto, "max_idle_timeout: " + idle_ms.error());
  vl::quic::ServerConfig cfg{std::move(*identity), std::string(alpn.begin(), alpn.end()), {}};
  cfg.transport.max_idle_timeout_ms = *idle_ms;
  return cfg;
}

}  // namespace

std::string TlsError::message() const {
  switch (kind) {
    case Kind::SelfSigned:
      return "generate self-signed cert: " + text;
    case Kind::ReadPem:
      return fmt::format("read PEM file {}: {}", path, text);
    case Kind::ParsePem:
      return "parse PEM: " + text;
    case Kind::TlsConfig:
      return "TLS configuration failed: " + text;
    case Kind::QuicCrypto:
      return "QUIC crypto: " + text;
  }
  return text;
}

// The result is dropped here; make_config calls the same installer and does report its error, as
// QuicCrypto.
void install_server_crypto_provider() {
  (void)vl::quic::install_crypto_provider();
}

std::expected<TlsMaterial, TlsError> generate_self_signed_cert() {
  static const std::string kNames[] = {"localhost", "voice-lumna"};
  auto m = vl::quic::generate_self_signed(kNames);
  if (!m) return fail(TlsError::Kind::SelfSigned, m.error());
  return std::move(*m);
}

// With self_signed set the paths are not looked at. Otherwise both files are read before either is
// parsed, so an unreadable key file is reported ahead of a malformed certificate.
std::expected<TlsMaterial, TlsError> load_tls_material(const TlsSettings& settings) {
  if (settings.self_signed) return generate_self_signed_cert();
  auto cert_text = read_file(settings.cert_path);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = read_file(settings.key_path);
  if (!key_text) return std::unexpected(key_text.error());

  TlsMaterial m;
  auto certs = vl::quic::read_pem(*cert_text);
  if (!certs) return fail(TlsError::Kind::ParsePem, "certs: " + certs.error());
  // Certificates keep their file order in the chain; sections with other labels are skipped, so a
  // combined certificate and key file works for both paths.
  for (auto& s : *certs)
    if (s.label == "CERTIFICATE") m.chain.push_back(std::move(s.der));
  if (m.chain.empty()) return fail(TlsError::Kind::ParsePem, "no certificates found");

  auto keys = vl::quic::read_pem(*key_text);
  if (!keys) return fail(TlsError::Kind::ParsePem, "key: " + keys.error());
  // The first key with an accepted label wins and later ones are ignored.
  for (auto& s : *keys) {
    if (is_private_key(s.label)) {
      m.key = std::move(s.der);
      return m;
    }
  }
  return fail(TlsError::Kind::ParsePem, "no private key found");
}

std::expected<vl::quic::ServerConfig, TlsError> server_quic_config(
    TlsMaterial material, std::span<const std::uint8_t> alpn, vl::quic::Duration idle_timeout) {
  return make_config(material, alpn, vl::quic::idle_timeout_ms(idle_timeout));
}

}  // namespace vl::server
