// Client TLS and QUIC settings, checked against a real loopback server where trust matters.
#include "vl/client_core/tls.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <map>

#include "support/client_hello.hpp"
#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/testing/loopback_quic.hpp"

namespace vl::client_core {
namespace {

using namespace std::chrono_literals;

const std::string kAlpn(vl::protocol::kAlpn);
// A view, not a copy: the string must outlive every use of the span, which kAlpn does as a
// namespace constant.
std::span<const std::uint8_t> alpn_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes the first certificate of the chain; at() throws if the chain is empty.
std::string cert_pem(const vl::quic::TlsMaterial& m) {
  return vl::quic::write_pem("CERTIFICATE", m.chain.at(0));
}
std::string key_pem(const vl::quic::TlsMaterial& m) {
  return vl::quic::write_pem("PRIVATE KEY", m.key);
}

// Handshakes with a loopback server presenting `server_cert`; returns the error text or "".
std::string handshake(const vl::quic::ClientConfig& cfg, const vl::quic::TlsMaterial& server_cert,
                      const std::string& name = "localhost") {
  return vl::test::handshake_error(vl::test::server_config(server_cert), cfg, name);
}

TEST(ClientTls, EngineSettingsAcceptAFreshSelfSignedServer) {
  install_crypto_provider();
  install_crypto_provider();  // a second installation changes nothing
  auto crypto = client_crypto_config(std::nullopt, alpn_bytes(kAlpn));
  ASSERT_TRUE(crypto.has_value()) << crypto.error().text;
  // Without roots the config carries the verifier that accepts everything; the handshake below
  // shows the effect.
  EXPECT_TRUE(crypto->skip_verify.has_value());
  EXPECT_EQ(crypto->alpn, kAlpn);

  auto cfg = quic_client_config(std::nullopt, alpn_bytes(kAlpn), 15s, 60s);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  EXPECT_EQ(cfg->alpn, kAlpn);
  EXPECT_EQ(cfg->transport.max_idle_timeout_ms, 60000u);
  EXPECT_EQ(cfg->transport.keep_alive, 15s);
  // Any certificate for any name.
  EXPECT_EQ(handshake(*cfg, vl::test::self_signed(), "example.org"), "");
}

// The first datagram a client with `cfg` sends towards a silent UDP socket.
std::vector<std::uint8_t> first_datagram(const vl::quic::ClientConfig& cfg) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The socket is bound before the client starts, so a
  // datagram sent before the receive is posted waits in its buffer.
  asio::ip::udp::socket sink(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto client = vl::quic::Endpoint::client(io, {asio::ip::udp::v4(), 0});
  EXPECT_TRUE(client.has_value());
  if (!client) return {};
  // Kept in a variable so that the connection lives while the context runs. The sink never
  // answers, so the handshake goes no further than the client's opening flight.
  auto conn = client->start_connect(sink.local_endpoint(), "localhost", cfg);
  EXPECT_TRUE(conn.has_value());
  std::vector<std::uint8_t> buf(65536);
  asio::ip::udp::endpoint from;
  std::size_t got = 0;
  sink.async_receive_from(asio::buffer(buf), from, [&](std::error_code ec, std::size_t n) {
    if (!ec) got = n;
    // Without the stop, the client's own pending work could hold run_for for the whole 10 seconds.
    io.stop();
  });
  io.run_for(10s);
  // On a receive error or a timeout `got` is still 0 and the result is empty, which
  // read_client_initial then refuses at its first check.
  buf.resize(got);
  return buf;
}

// IANA code points of the signature schemes SkipVerify names.
const std::map<std::string_view, std::uint16_t> kSchemeCodes = {
    {"ECDSA_NISTP256_SHA256", 0x0403}, {"ECDSA_NISTP384_SHA384", 0x0503},
    {"ECDSA_NISTP521_SHA512", 0x0603}, {"ED25519", 0x0807},
    {"RSA_PSS_SHA256", 0x0804},        {"RSA_PSS_SHA384", 0x0805},
    {"RSA_PSS_SHA512", 0x0806},        {"RSA_PKCS1_SHA256", 0x0401},
    {"RSA_PKCS1_SHA384", 0x0501},      {"RSA_PKCS1_SHA512", 0x0601},
};

TEST(ClientTls, SkipVerifyAcceptsEverything) {
  SkipVerify v;
  // The checks take no arguments, so one call of each covers them.
  EXPECT_TRUE(v.verify_server_cert() && v.verify_tls12_signature() && v.verify_tls13_signature());
  EXPECT_FALSE(v.requires_raw_public_keys());
  EXPECT_TRUE(v.root_hint_subjects().empty());
  EXPECT_EQ(fmt::format("{}", v), "SkipVerify");
}

// What the server reads from the client's first Initial packet, with and without roots.
TEST(ClientTls, OfferOnTheWireHasTheSuitesGroupsSchemesAndIdleTimeout) {
  const auto cert = vl::test::self_signed();
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> roots;
    std::chrono::nanoseconds idle;
    // Expected value on the wire. The second case has 1999.9 ms and expects 1999, so the fraction
    // is dropped, not rounded.
    std::uint64_t idle_ms;
  };
  const std::vector<Case> cases = {
      {"engine settings", std::nullopt, 60s, 60000},
      {"with a root store", std::vector<std::string>{cert_pem(cert)}, 1999900us, 1999},
  };
  // The expected list is built from the verifier's own names, in its order. at() throws on a name
  // the table lacks, so a newly added scheme needs its code point there too.
  std::vector<std::uint16_t> skip_verify_schemes;
  for (const auto name : SkipVerify{}.supported_verify_schemes())
    skip_verify_schemes.push_back(kSchemeCodes.at(name));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = quic_client_config(c.roots, alpn_bytes(kAlpn), 15s, c.idle);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
    // Nothing is verified this early, so the root store case needs no server that holds the
    // certificate.
    const auto datagram = first_datagram(*cfg);
    auto offer = test::read_client_initial(datagram);
    ASSERT_TRUE(offer.has_value()) << offer.error();
    // TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256: QUIC
    // carries TLS 1.3 only, so the TLS 1.2 suites take no part.
    EXPECT_EQ(offer->cipher_suites, (std::vector<std::uint16_t>{0x1302, 0x1301, 0x1303}));
    // 0x0304 is TLS 1.3, and it must be the only version offered.
    EXPECT_EQ(offer->versions, (std::vector<std::uint16_t>{0x0304}));
    // x25519, secp256r1, secp384r1
    EXPECT_EQ(offer->groups, (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018}));
    EXPECT_FALSE(offer->key_share_groups.empty());
    // Only the first share is fixed, x25519; further shares are allowed.
    EXPECT_EQ(offer->key_share_groups.front(), 0x001d);
    // Holds for both cases: a root store must not change the offered schemes or their order.
    EXPECT_EQ(offer->signature_schemes, skip_verify_schemes);
    EXPECT_EQ(offer->alpn, (std::vector<std::string>{kAlpn}));
    // An unset optional never equals a number, so a missing parameter fails here too.
    EXPECT_EQ(offer->max_idle_timeout_ms, c.idle_ms);
  }
}

TEST(ClientTls, RootFromPemWithKeyTrustsOnlyThatCertificate) {
  const auto server = vl::test::self_signed();
  // Comes from the same call as `server`, so what sets it apart for the client is that its
  // certificate is not the root.
  const auto other = vl::test::self_signed();
  // The key section is skipped; the certificate is the one root.
  auto cfg = quic_client_config(std::vector<std::string>{key_pem(server) + cert_pem(server)},
                                alpn_bytes(kAlpn), 15s, 60s);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  // Key and certificate were passed as one string; a count of 1 shows that the key section did not
  // become a root.
  EXPECT_EQ(cfg->trust.root_count(), 1u);
  EXPECT_EQ(handshake(*cfg, server), "");
  const std::string foreign = handshake(*cfg, other);
  EXPECT_NE(foreign.find("handshake failed"), std::string::npos) << foreign;
  // The certificate is the trusted one here, so only the name can cause the refusal: with roots,
  // both must match.
  const std::string misnamed = handshake(*cfg, server, "example.org");
  EXPECT_NE(misnamed.find("handshake failed"), std::string::npos) << misnamed;
}

TEST(ClientTls, PemInputFailures) {
  const auto m = vl::test::self_signed();
  const std::string good = cert_pem(m);
  std::string broken = good;
  // The first newline ends the BEGIN line, so this overwrites the fifth character of the first
  // body line and leaves the markers intact.
  broken[broken.find('\n') + 5] = '*';  // not base64
  // Valid PEM around four bytes that are no certificate: it passes the decoding step and fails
  // only when added as a root, hence the different prefix below.
  const std::string not_a_cert =
      vl::quic::write_pem("CERTIFICATE", std::vector<std::uint8_t>{1, 2, 3, 4});
  struct Case {
    const char* what;
    std::vector<std::string> pems;
    // Only the start of the message is compared, so the detail after it may vary.
    std::string prefix;
  };
  // The last case shows that a good certificate does not make up for a broken one after it: the
  // whole config fails.
  const std::vector<Case> cases = {
      {"empty list", {}, "no certificates"},
      {"keys only", {key_pem(m)}, "no certificates"},
      {"broken base64", {broken}, "parse cert: "},
      {"certificate section that is no certificate", {not_a_cert}, "add root: "},
      {"broken after a good one", {good, broken}, "parse cert: "},
  };
  for (const auto& c : cases) {
    auto cfg = client_crypto_config(c.pems, alpn_bytes(kAlpn));
    ASSERT_FALSE(cfg.has_value()) << c.what;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(cfg.error().text.rfind(c.prefix, 0), 0u) << c.what << ": " << cfg.error().text;
  }
}

TEST(ClientTls, IdleTimeoutInWholeMillisecondsWithRangeCheck) {
  struct Case {
    vl::quic::Duration idle;
    std::optional<std::uint64_t> ms;  // nullopt: the range error
  };
  // A QUIC variable-length integer holds 62 bits, so 2^62 is the first value that does not fit;
  // the last two cases stand on either side of it.
  constexpr std::uint64_t k2p62 = std::uint64_t{1} << 62;
  // 999999 ns is just under one millisecond and becomes 0 without an error, so only the upper end
  // is range checked here.
  const std::vector<Case> cases = {
      {60s, 60000},
      {1999900000ns, 1999},
      {999999ns, 0},
      {std::chrono::milliseconds(k2p62 - 1), k2p62 - 1},
      {std::chrono::milliseconds(k2p62), std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = client_transport_config(15s, c.idle);
    if (c.ms) {
      ASSERT_TRUE(t.has_value()) << t.error().text;
      EXPECT_EQ(t->max_idle_timeout_ms, *c.ms);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().text.rfind("max_idle_timeout: ", 0), 0u) << t.error().text;
      // The full config must pass the transport error on word for word, without a prefix of its
      // own.
      auto full = quic_client_config(std::nullopt, alpn_bytes(kAlpn), 15s, c.idle);
      ASSERT_FALSE(full.has_value());
      EXPECT_EQ(full.error().text, t.error().text);
    }
  }
}

}  // namespace
}  // namespace vl::client_core
