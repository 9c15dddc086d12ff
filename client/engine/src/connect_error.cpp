/*
 * Turns a connect error into German text for the user. Title and text are each chosen by the
 * active alternative of the variant, and the display form joins them; the engine puts that form in
 * its log and telemetry, while its event carries the kind itself. A separate debug form leaves the
 * wording to describe::textual.
 */
#include "vl/engine/connect_error.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "vl/protocol/format.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::engine {

namespace ce = connect_error;

std::string_view connect_error_title(const ConnectErrorKind& kind) {
  static constexpr std::string_view kTitles[] = {
      "Server nicht gefunden", "Verbindung abgelehnt", "Server antwortet nicht",
      "Falsches Protokoll",    "Vom Server abgelehnt", "TLS-Fehler",
      "Verbindungsfehler",
  };
  // Guards the count, not the order: the titles must stand in the order of the variant's
  // alternatives, as index 5 picks "TLS-Fehler" whatever alternative sits there.
  static_assert(std::size(kTitles) == std::variant_size_v<ConnectErrorKind>);
  return kTitles[kind.index()];
}

std::string connect_error_text(const ConnectErrorKind& kind) {
  // std::visit needs one return type from all handlers, so the fixed texts are wrapped in
  // std::string to match fmt::format.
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
            // The server's message is an argument, not part of the format string, so braces in it
            // come out as they are.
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
  return describe::textual(kind);
}

}  // namespace vl::engine
