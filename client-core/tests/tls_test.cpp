// Client TLS and QUIC settings, checked against a real loopback server where trust matters.
#include "vl/client_core/tls.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "vl/quic/endpoint.hpp"

// GCC 12 misreads Asio's coroutine frame allocator under the sanitizers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vl::client_core {
namespace {

using namespace std::chrono_literals;

const std::string kAlpn = "voice-lumna/1";
std::span<const std::uint8_t> alpn_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

vl::quic::TlsMaterial fresh_cert() {
  static const std::string names[] = {"localhost", "voice-lumna"};
  auto m = vl::quic::generate_self_signed(names);
  EXPECT_TRUE(m.has_value());
  return *m;
}

std::string cert_pem(const vl::quic::TlsMaterial& m) {
  return vl::quic::write_pem("CERTIFICATE", m.chain.at(0));
}
std::string key_pem(const vl::quic::TlsMaterial& m) {
  return vl::quic::write_pem("PRIVATE KEY", m.key);
}

// Handshakes with a loopback server presenting `server_cert`; returns the error text or "".
std::string handshake(const vl::quic::ClientConfig& cfg, const vl::quic::TlsMaterial& server_cert,
                      const std::string& name = "localhost") {
  asio::io_context io;
  auto id = vl::quic::ServerIdentity::from_material(server_cert);
  auto server = vl::quic::Endpoint::server(io, {asio::ip::make_address_v4("127.0.0.1"), 0},
                                           vl::quic::ServerConfig{*id, kAlpn, {}});
  auto client = vl::quic::Endpoint::client(io, {asio::ip::udp::v4(), 0});
  std::string result = "did not finish";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"),
                                   server->local_address().port());
        auto conn = co_await client->connect(to, name, cfg);
        result = conn ? "" : conn.error().message();
      },
      [&](std::exception_ptr) { io.stop(); });
  io.run_for(20s);
  return result;
}

TEST(ClientTls, EngineSettingsAcceptAFreshSelfSignedServer) {
  install_crypto_provider();
  install_crypto_provider();  // a second installation changes nothing
  auto crypto = client_crypto_config(std::nullopt, alpn_bytes(kAlpn));
  ASSERT_TRUE(crypto.has_value()) << crypto.error().text;
  EXPECT_TRUE(crypto->skip_verify.has_value());
  EXPECT_EQ(crypto->alpn, kAlpn);

  auto cfg = quic_client_config(std::nullopt, alpn_bytes(kAlpn), 15s, 60s);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  EXPECT_EQ(cfg->alpn, kAlpn);
  EXPECT_EQ(cfg->transport.max_idle_timeout_ms, 60000u);
  EXPECT_EQ(cfg->transport.keep_alive, 15s);
  // Any certificate for any name.
  EXPECT_EQ(handshake(*cfg, fresh_cert(), "example.org"), "");
}

TEST(ClientTls, SkipVerifyAcceptsEverythingAndOffersTenSchemes) {
  SkipVerify v;
  EXPECT_TRUE(v.verify_server_cert() && v.verify_tls12_signature() && v.verify_tls13_signature());
  EXPECT_FALSE(v.requires_raw_public_keys());
  EXPECT_TRUE(v.root_hint_subjects().empty());
  const auto schemes = v.supported_verify_schemes();
  ASSERT_EQ(schemes.size(), 10u);
  EXPECT_EQ(schemes.front(), "ECDSA_NISTP256_SHA256");
  EXPECT_EQ(schemes[3], "ED25519");
  EXPECT_EQ(schemes.back(), "RSA_PKCS1_SHA512");
  EXPECT_EQ(fmt::format("{}", v), "SkipVerify");
}

TEST(ClientTls, RootFromPemWithKeyTrustsOnlyThatCertificate) {
  const auto server = fresh_cert();
  const auto other = fresh_cert();
  // The key section is skipped; the certificate is the one root.
  auto cfg = quic_client_config(std::vector<std::string>{key_pem(server) + cert_pem(server)},
                                alpn_bytes(kAlpn), 15s, 60s);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  EXPECT_EQ(cfg->trust.root_count(), 1u);
  EXPECT_EQ(handshake(*cfg, server), "");
  const std::string foreign = handshake(*cfg, other);
  EXPECT_NE(foreign.find("handshake failed"), std::string::npos) << foreign;
  const std::string misnamed = handshake(*cfg, server, "example.org");
  EXPECT_NE(misnamed.find("handshake failed"), std::string::npos) << misnamed;
}

TEST(ClientTls, PemInputFailures) {
  const auto m = fresh_cert();
  const std::string good = cert_pem(m);
  std::string broken = good;
  broken[broken.find('\n') + 5] = '*';  // not base64
  const std::string not_a_cert =
      vl::quic::write_pem("CERTIFICATE", std::vector<std::uint8_t>{1, 2, 3, 4});
  struct Case {
    const char* what;
    std::vector<std::string> pems;
    std::string prefix;
  };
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
    EXPECT_EQ(cfg.error().text.rfind(c.prefix, 0), 0u) << c.what << ": " << cfg.error().text;
  }
}

TEST(ClientTls, IdleTimeoutInWholeMillisecondsWithRangeCheck) {
  struct Case {
    vl::quic::Duration idle;
    std::optional<std::uint64_t> ms;  // nullopt: the range error
  };
  constexpr std::uint64_t k2p62 = std::uint64_t{1} << 62;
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
      auto full = quic_client_config(std::nullopt, alpn_bytes(kAlpn), 15s, c.idle);
      ASSERT_FALSE(full.has_value());
      EXPECT_EQ(full.error().text, t.error().text);
    }
  }
}

}  // namespace
}  // namespace vl::client_core
