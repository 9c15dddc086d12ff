// Server TLS material from a generator or PEM files, and the QUIC server settings.
#include "vl/server/tls.hpp"

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/testing/loopback_quic.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kAlpn(vl::protocol::kAlpn);
// The span points into kAlpn, which has static storage, so callers need not keep a buffer alive.
std::span<const std::uint8_t> alpn_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kAlpn.data()), kAlpn.size()};
}

std::string pem(std::string_view label, const std::vector<std::uint8_t>& der) {
  return vl::quic::write_pem(label, der);
}

// The EC key of PKCS#8 DER in SEC1 form ("EC PRIVATE KEY").
std::vector<std::uint8_t> sec1_of(const std::vector<std::uint8_t>& pkcs8) {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  // The datum's pointer is not const, but the import only reads the bytes.
  gnutls_datum_t in{const_cast<unsigned char*>(pkcs8.data()), static_cast<unsigned>(pkcs8.size())};
  EXPECT_EQ(gnutls_x509_privkey_import(key, &in, GNUTLS_X509_FMT_DER), 0);
  gnutls_datum_t out{nullptr, 0};
  // This export writes an EC key in its traditional SEC1 structure, not in PKCS#8. GnuTLS
  // allocates the buffer, so the bytes are copied into the vector before gnutls_free releases it.
  EXPECT_EQ(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_DER, &out), 0);
  std::vector<std::uint8_t> v(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_privkey_deinit(key);
  return v;
}

// Each test gets its own fixture object and so its own directory; equal file names in different
// tests do not collide.
class PemFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out. An existing file is truncated, which lets a loop reuse one name.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Only forms the path and creates nothing.
  std::string missing(const std::string& name) const { return dir_.file(name); }
  TlsMaterial gen() {
    auto m = generate_self_signed_cert();
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  vl::test::TempDir dir_{"vl-tls-test"};
};

TEST_F(PemFiles, SelfSignedIgnoresPathsAndDiffersEveryTime) {
  TlsSettings s{"", "", true};
  auto a = load_tls_material(s);
  auto b = load_tls_material(s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->chain.size(), 1u);
  // Both the certificate and the key must differ, so a load has to generate a new pair instead of
  // reusing an earlier one.
  EXPECT_NE(a->chain, b->chain);
  EXPECT_NE(a->key, b->key);
  EXPECT_TRUE(vl::quic::check_private_key_der(a->key).has_value());
}

TEST_F(PemFiles, SelfSignedCertificateNamesLoopbackAndVoiceLumna) {
  auto m = gen();
  for (const std::string name : {"localhost", "voice-lumna"}) {
    // Built anew for each name because the handshake helper takes the server configuration by
    // move.
    auto cfg = server_quic_config(m, alpn_bytes(), 60s);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto trust = vl::quic::ClientTrust::roots();
    // A self-signed certificate is its own issuer, so adding it as a root satisfies the trust
    // check and leaves the host name as what varies between rounds.
    ASSERT_TRUE(trust->add_root(m.chain[0]).has_value());
    const vl::quic::ClientConfig ccfg{*trust, kAlpn, {}};
    EXPECT_EQ(vl::test::handshake_error(std::move(*cfg), ccfg, name), "") << name;
  }
}

// Each file also holds a block of the other sort, which the loader must pass over. The chain keeps
// the order a, b, c around the key in between, and of the two keys in the second file a's is taken
// because it comes first.
TEST_F(PemFiles, ChainInFileOrderAndFirstKeyOfEach) {
  auto a = gen(), b = gen(), c = gen();
  auto cert =
      write("chain.pem", pem("CERTIFICATE", a.chain[0]) + pem("PRIVATE KEY", b.key) +
                             pem("CERTIFICATE", b.chain[0]) + pem("CERTIFICATE", c.chain[0]));
  auto key = write("keys.pem", pem("CERTIFICATE", c.chain[0]) + pem("PRIVATE KEY", a.key) +
                                   pem("PRIVATE KEY", b.key));
  auto m = load_tls_material({cert, key, false});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->chain.size(), 3u);
  EXPECT_EQ(m->chain[0], a.chain[0]);
  EXPECT_EQ(m->chain[1], b.chain[0]);
  EXPECT_EQ(m->chain[2], c.chain[0]);
  EXPECT_EQ(m->key, a.key);
}

TEST_F(PemFiles, KeyFormatsPkcs8AndSec1AreUsable) {
  auto a = gen();
  auto cert = write("cert.pem", pem("CERTIFICATE", a.chain[0]));
  // The same key in two encodings, each under its own PEM label. Building the QUIC configuration
  // goes further than loading: it also fails when key and certificate do not belong together.
  for (const auto& [label, der] : std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{
           {"PRIVATE KEY", a.key}, {"EC PRIVATE KEY", sec1_of(a.key)}}) {
    auto key = write("key.pem", pem(label, der));
    auto m = load_tls_material({cert, key, false});
    ASSERT_TRUE(m.has_value()) << label;
    EXPECT_TRUE(server_quic_config(*m, alpn_bytes(), 60s).has_value()) << label;
  }
}

TEST_F(PemFiles, ReadAndParseFailuresWithTheirTexts) {
  auto a = gen();
  const std::string cert_text = pem("CERTIFICATE", a.chain[0]);
  const std::string key_text = pem("PRIVATE KEY", a.key);
  std::string broken_cert = cert_text;
  // Three past the first line break is the third character of the base64 body. '#' is outside the
  // base64 alphabet, so the BEGIN line stays intact while the body cannot be decoded.
  broken_cert[broken_cert.find('\n') + 3] = '#';
  std::string broken_key = key_text;
  broken_key[broken_key.find('\n') + 3] = '#';
  const auto cert = write("cert.pem", cert_text);
  const auto key = write("key.pem", key_text);
  const auto no_cert = missing("nope-cert.pem");
  const auto no_key = missing("nope-key.pem");
  struct Case {
    const char* what;
    std::string cert, key;
    TlsError::Kind kind;
    std::string text;  // whole message, or its start when it ends in "..."
  };
  // With both files missing the message names the certificate, so that path must be reported ahead
  // of the key's. In the last case the 30 bytes cut off cover the 25-character END line, its line
  // break and a little of the body.
  const std::vector<Case> cases = {
      {"both missing", no_cert, no_key, TlsError::Kind::ReadPem,
       "read PEM file " + no_cert + ": No such file or directory"},
      {"key missing", cert, no_key, TlsError::Kind::ReadPem,
       "read PEM file " + no_key + ": No such file or directory"},
      // A directory opens but cannot be read.
      {"certificate is a directory", dir_.path().string(), key, TlsError::Kind::ReadPem,
       "read PEM file " + dir_.path().string() + ": Is a directory"},
      {"key is a directory", cert, dir_.path().string(), TlsError::Kind::ReadPem,
       "read PEM file " + dir_.path().string() + ": Is a directory"},
      {"key but no certificate", write("k-as-c.pem", key_text), key, TlsError::Kind::ParsePem,
       "parse PEM: no certificates found"},
      {"certificates but no key", cert, write("c-as-k.pem", cert_text), TlsError::Kind::ParsePem,
       "parse PEM: no private key found"},
      {"broken certificate", write("bc.pem", broken_cert), key, TlsError::Kind::ParsePem,
       "parse PEM: certs: ..."},
      {"broken key", cert, write("bk.pem", broken_key), TlsError::Kind::ParsePem,
       "parse PEM: key: ..."},
      {"no END line", write("ne.pem", cert_text.substr(0, cert_text.size() - 30)), key,
       TlsError::Kind::ParsePem, "parse PEM: certs: ..."},
  };
  for (const auto& c : cases) {
    auto m = load_tls_material({c.cert, c.key, false});
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(m.has_value()) << c.what;
    EXPECT_EQ(m.error().kind, c.kind) << c.what;
    const std::string msg = m.error().message();
    if (c.text.ends_with("...")) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // For "parse PEM: key: ..." the dots are dropped and 16 characters compared; the next check
      // demands some detail after them.
      EXPECT_EQ(msg.rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << c.what << ": " << msg;
      EXPECT_GT(msg.size(), c.text.size() - 3) << c.what;
    } else {
      EXPECT_EQ(msg, c.text) << c.what;
    }
  }
}

TEST_F(PemFiles, KeyOfAnotherCertificateIsATlsConfigError) {
  auto a = gen(), b = gen();
  // Certificate and key are each valid alone; only the pairing is wrong, and it is building the
  // configuration that reports it.
  auto cfg = server_quic_config(TlsMaterial{a.chain, b.key}, alpn_bytes(), 60s);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().kind, TlsError::Kind::TlsConfig);
  EXPECT_EQ(cfg.error().message().rfind("TLS configuration failed: ", 0), 0u);
}

TEST(ServerQuicConfig, IdleTimeoutInWholeMillisecondsWithRangeCheck) {
  install_server_crypto_provider();
  // Repeating the installation must leave the steps below working.
  install_server_crypto_provider();
  auto m = generate_self_signed_cert();
  ASSERT_TRUE(m.has_value());
  // QUIC variable-length integers end at 2^62 - 1, so this is the first timeout in milliseconds
  // that cannot be sent.
  constexpr std::uint64_t k2p62 = std::uint64_t{1} << 62;
  struct Case {
    vl::quic::Duration idle;
    // No value means the timeout must be refused.
    std::optional<std::uint64_t> ms;
  };
  // Fractions are cut off, not rounded: 1999900000 ns is 1999.9 ms and becomes 1999. The last two
  // rows sit on either side of the limit.
  const std::vector<Case> cases = {{60s, 60000},
                                   {1999900000ns, 1999},
                                   {std::chrono::milliseconds(k2p62 - 1), k2p62 - 1},
                                   {std::chrono::milliseconds(k2p62), std::nullopt}};
  for (const auto& c : cases) {
    auto cfg = server_quic_config(*m, alpn_bytes(), c.idle);
    if (c.ms) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(cfg->transport.max_idle_timeout_ms, *c.ms);
      EXPECT_EQ(cfg->alpn, kAlpn);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().kind, TlsError::Kind::QuicCrypto);
      EXPECT_EQ(cfg.error().message().rfind("QUIC crypto: max_idle_timeout: ", 0), 0u);
    }
  }
  // Whole seconds beyond 64-bit milliseconds.
  auto huge = server_quic_config(*m, alpn_bytes(), {UINT64_MAX / 10, 0});
  // A tenth of the 64-bit maximum in seconds, times 1000, is about a hundred times too large for
  // 64 bits. It has to be refused like any other value out of range, since a wrapped product could
  // fall below the limit.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message().rfind("QUIC crypto: max_idle_timeout: ", 0), 0u);
  // The same seconds-and-remainder form with an ordinary value shows that the refusal above comes
  // from the size, not from the form.
  auto sixty = server_quic_config(*m, alpn_bytes(), {60, 0});
  ASSERT_TRUE(sixty.has_value());
  EXPECT_EQ(sixty->transport.max_idle_timeout_ms, 60000u);
}

}  // namespace
}  // namespace vl::server
