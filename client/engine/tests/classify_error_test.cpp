/*
 * Checks how connection failures become the ConnectErrorKind shown to the user. One table passes
 * client errors with the endpoint that was tried through classify_client_error and compares the
 * resulting kind and text. The second test covers failures met while setting up a session: name
 * lookup, audio devices and a reconnect that gave up. It also carries one of them through
 * audio_output_error to the displayed message.
 */
#include "vl/engine/classify_error.hpp"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>
#include <string>
#include <utility>

namespace vl::engine {
namespace {

namespace ce = connect_error;
using client_core::ClientError;

// Sets just the kind and the detail; the remaining fields keep their defaults, so two calls with
// equal arguments give the same message().
quic::Error quic_error(quic::ErrorKind kind, std::string detail = {}) {
  quic::Error e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

TEST(ClassifyError, EveryClientErrorIsClassified) {
  const asio::ip::udp::endpoint tried(asio::ip::make_address("192.0.2.7"), 5000);
  const asio::ip::udp::endpoint other(asio::ip::make_address("192.0.2.8"), 6000);
  const auto handshake_failed = quic_error(quic::ErrorKind::handshake_failed, "alert");
  struct Case {
    ClientError error;
    ConnectErrorKind kind;
  };
  // The error code decides for Io: connection_refused becomes Refused, while address_in_use and an
  // empty code fall to Other with the text alone. Handshake errors split likewise, a timeout
  // giving Timeout and a failure giving Other.
  const Case cases[] = {
      {ClientError::Io{std::make_error_code(std::errc::connection_refused), "Connection refused"},
       ce::Refused{"192.0.2.7:5000", "Connection refused"}},
      {ClientError::Io{std::make_error_code(std::errc::address_in_use), "Address already in use"},
       ce::Other{"Address already in use"}},
      {ClientError::Io{std::error_code{}, "no code"}, ce::Other{"no code"}},
      {ClientError::Tls{"no priorities"}, ce::Tls{"no priorities"}},
      {ClientError::QuicConnect{other, quic_error(quic::ErrorKind::connect_refused, "bad")},
       ce::Refused{"192.0.2.8:6000",
                   quic_error(quic::ErrorKind::connect_refused, "bad").message()}},
      {ClientError::QuicHandshake{quic_error(quic::ErrorKind::handshake_timeout)},
       ce::Timeout{"192.0.2.7:5000"}},
      {ClientError::QuicHandshake{handshake_failed},
       ce::Other{"handshake: " + handshake_failed.message()}},
      {ClientError::QuicStream{"read len: eof"}, ce::Other{"stream: read len: eof"}},
      {ClientError::Codec{protocol::CodecError::decode(protocol::WireFormatError::TruncatedInput)},
       ce::Other{fmt::format(
           "{}", protocol::CodecError::decode(protocol::WireFormatError::TruncatedInput))}},
      {ClientError::ServerError{protocol::ErrorCode::ProtocolVersionMismatch, "update please"},
       ce::Rejected{"ProtocolVersionMismatch", "update please"}},
      {ClientError::UnexpectedFirstMessage{protocol::ServerMessage{protocol::server::Pong{7}}},
       ce::WrongProtocol{"expected Welcome, got Pong { nonce: 7 }"}},
      {ClientError::Closed{}, ce::Other{"connection closed"}},
      {ClientError::MessageTooLarge{65537}, ce::Other{"message too large: 65537 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(classify_client_error(c.error, tried), c.kind)
        << connect_error_debug(classify_client_error(c.error, tried));
  }
}

TEST(ClassifyError, SessionSetUpFailures) {
  EXPECT_EQ(lookup_failed("unknown-host:5000", "Host not found"),
            ConnectErrorKind(ce::NotFound{"unknown-host:5000", "Host not found"}));
  EXPECT_EQ(no_addresses("x:1"), ConnectErrorKind(ce::NotFound{"x:1", "no addresses returned"}));
  const audio::AudioError missing{audio::AudioError::NoDeviceNamed{"output", "hw:9"}};
  EXPECT_EQ(playback_open_error(missing),
            ConnectErrorKind(
                ce::Other{"Audio-Ausgabe konnte nicht geöffnet werden: " + missing.message()}));
  EXPECT_EQ(
      capture_open_error(missing),
      ConnectErrorKind(ce::Other{"Mikrofon konnte nicht geöffnet werden: " + missing.message()}));
  EXPECT_EQ(reconnect_gave_up("control stream closed"),
            ConnectErrorKind(ce::Other{
                "Reconnect fehlgeschlagen nach Verbindungsabbruch: control stream closed"}));
  // A failed result must keep the playback wording, not the microphone one, although both are
  // built from the same AudioError.
  auto failed = audio_output_error(std::unexpected(missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), playback_open_error(missing));
  EXPECT_EQ(connect_error_display(failed.error()),
            "Verbindungsfehler: Die Verbindung ist fehlgeschlagen.");
}

}  // namespace
}  // namespace vl::engine
