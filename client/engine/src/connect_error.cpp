#include <fmt/format.h>

#include <type_traits>

#include "vl/engine/classify_error.hpp"
#include "vl/engine/connect_error.hpp"
#include "vl/protocol/format.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::engine {

namespace ce = connect_error;

namespace {

std::string quoted(std::string_view s) {
  fmt::memory_buffer out;
  protocol::detail::append_quoted(out, s);
  return fmt::to_string(out);
}

}  // namespace

std::string_view connect_error_title(const ConnectErrorKind& kind) {
  static constexpr std::string_view kTitles[] = {
      "Server nicht gefunden", "Verbindung abgelehnt", "Server antwortet nicht",
      "Falsches Protokoll",    "Vom Server abgelehnt", "TLS-Fehler",
      "Verbindungsfehler",
  };
  static_assert(std::size(kTitles) == std::variant_size_v<ConnectErrorKind>);
  return kTitles[kind.index()];
}

std::string connect_error_text(const ConnectErrorKind& kind) {
  return std::visit(
      runtime::Overload{
          [](const ce::NotFound& k) {
            return fmt::format(
                "Der Server '{}' konnte nicht erreicht werden. Bitte prüfe die Adresse und ob du "
                "online bist.",
                k.server);
          },
          [](const ce::Refused&) {
            return std::string(
                "Der Server hat die Verbindung abgelehnt. Möglicherweise ist der Port falsch oder "
                "es läuft kein voice-lumna-Server an dieser Adresse.");
          },
          [](const ce::Timeout&) {
            return std::string(
                "Der Server antwortet nicht innerhalb der Zeitvorgabe. Eventuell ist der Server "
                "offline oder ein UDP-Port wird blockiert.");
          },
          [](const ce::WrongProtocol&) {
            return std::string(
                "Verbunden, aber die Gegenstelle spricht kein voice-lumna-Protokoll. Bitte prüfe "
                "die Adresse oder die Server-Version.");
          },
          [](const ce::Rejected& k) {
            return fmt::format("Der Server hat die Verbindung abgelehnt: {}", k.message);
          },
          [](const ce::Tls&) {
            return std::string("Die verschlüsselte Verbindung konnte nicht aufgebaut werden.");
          },
          [](const ce::Other&) { return std::string("Die Verbindung ist fehlgeschlagen."); },
      },
      kind);
}

std::string connect_error_display(const ConnectErrorKind& kind) {
  return fmt::format("{}: {}", connect_error_title(kind), connect_error_text(kind));
}

std::string connect_error_debug(const ConnectErrorKind& kind) {
  return std::visit(
      runtime::Overload{
          [](const ce::NotFound& k) {
            return fmt::format("NotFound {{ server: {}, lookup: {} }}", quoted(k.server),
                               quoted(k.lookup));
          },
          [](const ce::Refused& k) {
            return fmt::format("Refused {{ addr: {}, error: {} }}", quoted(k.addr),
                               quoted(k.error));
          },
          [](const ce::Timeout& k) { return fmt::format("Timeout {{ addr: {} }}", quoted(k.addr)); },
          [](const ce::WrongProtocol& k) {
            return fmt::format("WrongProtocol {{ detail: {} }}", quoted(k.detail));
          },
          [](const ce::Rejected& k) {
            return fmt::format("Rejected {{ code: {}, message: {} }}", quoted(k.code),
                               quoted(k.message));
          },
          [](const ce::Tls& k) { return fmt::format("Tls {{ detail: {} }}", quoted(k.detail)); },
          [](const ce::Other& k) { return fmt::format("Other {{ detail: {} }}", quoted(k.detail)); },
      },
      kind);
}

ConnectErrorKind classify_client_error(const client_core::ClientError& error,
                                       const asio::ip::udp::endpoint& tried) {
  using CE = client_core::ClientError;
  return std::visit(
      runtime::Overload{
          [&](const CE::Io& e) -> ConnectErrorKind {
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
            if (error.handshake_timed_out()) return ce::Timeout{client_core::format_addr(tried)};
            return ce::Other{fmt::format("handshake: {}", e.error.message())};
          },
          [](const CE::QuicStream& e) -> ConnectErrorKind {
            return ce::Other{fmt::format("stream: {}", e.text)};
          },
          [](const CE::Codec& e) -> ConnectErrorKind { return ce::Other{fmt::format("{}", e.error)}; },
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
  if (opened) return std::move(*opened);
  return std::unexpected(playback_open_error(opened.error()));
}

}  // namespace vl::engine
