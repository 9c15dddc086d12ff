/*
 * Maps failures of the client core, the address lookup and the audio side onto ConnectErrorKind,
 * so that callers deal with one error type. classify_client_error chooses the kind by the
 * alternative the error holds; the smaller functions pair a fixed kind with a text. Failures
 * without a kind of their own become Other, mostly with a prefix that tells the stage they came
 * from.
 */
#include "vl/engine/classify_error.hpp"

#include <fmt/format.h>

#include <utility>

#include "vl/protocol/format.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::engine {

namespace ce = connect_error;

ConnectErrorKind classify_client_error(const client_core::ClientError& error,
                                       const asio::ip::udp::endpoint& tried) {
  using CE = client_core::ClientError;
  // There is no catch-all handler, so a new alternative in ClientError stops the build until it is
  // given a kind here. The handlers spell out their return type because std::visit needs the same
  // one from each.
  return std::visit(
      runtime::Overload{
          [&](const CE::Io& e) -> ConnectErrorKind {
            // Comparing with std::errc matches by meaning, whatever the platform's own number is.
            // The address shown is `tried`, while QuicConnect below brings its own.
            if (e.code == std::errc::connection_refused) {
              return ce::Refused{client_core::format_addr(tried), e.text};
            }
            return ce::Other{e.text};
          },
          [](const CE::Tls& e) -> ConnectErrorKind { return ce::Tls{e.text}; },
          [](const CE::QuicConnect& e) -> ConnectErrorKind {
            return ce::Refused{client_core::format_addr(e.addr), e.source.message()};
          },
          [&](const CE::QuicHandshake& e) -> ConnectErrorKind {
            // Asked of the whole error, and first: a timeout arrives as a handshake failure as
            // well and would otherwise end up as Other.
            if (error.handshake_timed_out()) return ce::Timeout{client_core::format_addr(tried)};
            return ce::Other{fmt::format("handshake: {}", e.error.message())};
          },
          [](const CE::QuicStream& e) -> ConnectErrorKind {
            return ce::Other{fmt::format("stream: {}", e.text)};
          },
          [](const CE::Codec& e) -> ConnectErrorKind {
            return ce::Other{fmt::format("{}", e.error)};
          },
          [](const CE::ServerError& e) -> ConnectErrorKind {
            return ce::Rejected{std::string(protocol::name(e.code)), e.message};
          },
          [](const CE::UnexpectedFirstMessage& e) -> ConnectErrorKind {
            return ce::WrongProtocol{fmt::format("expected Welcome, got {}", e.message)};
          },
          [](const CE::Closed&) -> ConnectErrorKind { return ce::Other{"connection closed"}; },
          [](const CE::MessageTooLarge& e) -> ConnectErrorKind {
            return ce::Other{fmt::format("message too large: {} bytes", e.length)};
          },
      },
      error.value);
}

ConnectErrorKind lookup_failed(std::string_view server, std::string_view lookup) {
  return ce::NotFound{std::string(server), std::string(lookup)};
}

// For a lookup that succeeded with an empty list; it shares the NotFound kind with a failed lookup
// and differs only in the text.
ConnectErrorKind no_addresses(std::string_view server) {
  return ce::NotFound{std::string(server), "no addresses returned"};
}

ConnectErrorKind capture_open_error(const audio::AudioError& error) {
  return ce::Other{fmt::format("Mikrofon konnte nicht geöffnet werden: {}", error.message())};
}

ConnectErrorKind playback_open_error(const audio::AudioError& error) {
  return ce::Other{fmt::format("Audio-Ausgabe konnte nicht geöffnet werden: {}", error.message())};
}

ConnectErrorKind encoder_error(const client_core::VoiceCodecError& error) {
  return ce::Other{fmt::format("Opus-Encoder konnte nicht initialisiert werden: {}", error)};
}

ConnectErrorKind reconnect_gave_up(std::string_view reason) {
  return ce::Other{fmt::format("Reconnect fehlgeschlagen nach Verbindungsabbruch: {}", reason)};
}

std::expected<audio::PlaybackStream, ConnectErrorKind> audio_output_error(
    std::expected<audio::PlaybackStream, audio::AudioError> opened) {
  // The stream is moved out of the by-value parameter, so ownership passes on to the caller; only
  // the error side is translated.
  if (opened) return std::move(*opened);
  return std::unexpected(playback_open_error(opened.error()));
}

}  // namespace vl::engine
