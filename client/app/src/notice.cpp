/*
 * Builds the notices shown for failed connects, lost connections and unavailable hotkeys, and
 * picks the message colour by severity. The notice builders all go through one_button_notice,
 * which shortens the message to fit but passes the details on whole, so the technical text is not
 * lost.
 */
#include "vl/app/notice.hpp"

#include <fmt/format.h>

#include "vl/app/text.hpp"
#include "vl/engine/connect_error.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::app {
namespace {

Notice one_button_notice(std::string_view title, std::string_view message, std::string details,
                         std::uint8_t severity) {
  return Notice{.title = std::string(title),
                .message = notice_message_text(message),
                .buttons = {NoticeButton{.label = "OK", .action = "dismiss"}},
                .details = std::move(details),
                .severity = severity};
}

}  // namespace

// Applies two limits in turn, first characters and then line breaks, and adds a single ellipsis if
// either one cut something.
std::string notice_message_text(std::string_view message) {
  bool cut = false;
  std::string_view kept = first_chars(message, kNoticeMessageChars, &cut);
  std::size_t breaks = 0;
  // Walking bytes is fine here, because in UTF-8 a newline byte never occurs inside a longer
  // character.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The count rises only on a newline, and the loop goes on until the break that reaches the
    // limit.
    if (kept[i] != '\n' || ++breaks < kNoticeMessageLineBreaks) continue;
    // A break that ends an uncut text is no reason to cut. With a limit of 3, "a\nb\nc\n" stays
    // whole, while "a\nb\nc\nd" loses the d and gets the ellipsis on its own line.
    if (i + 1 < kept.size() || cut) {
      kept = kept.substr(0, i + 1);
      cut = true;
    }
    break;
  }
  return cut ? fmt::format("{}…", kept) : std::string(kept);
}

Rgb notice_message_colour(std::uint8_t severity) {
  switch (severity) {
    case kSeverityInfo:
      return {220, 220, 220};
    case kSeverityWarning:
      return {229, 183, 46};
    // Errors land here, and so does any severity value without a case of its own.
    default:
      return {229, 107, 107};
  }
}

std::string connect_failed_details(const engine::ConnectErrorKind& kind) {
  namespace ce = engine::connect_error;
  // There is no catch-all handler, so a new error kind that none of these accepts fails to compile
  // instead of showing empty details.
  return std::visit(
      runtime::Overload{
          [](const ce::NotFound& e) {
            return fmt::format("server: {}\nlookup: {}", e.server, e.lookup);
          },
          [](const ce::Refused& e) { return fmt::format("addr: {}\nerror: {}", e.addr, e.error); },
          [](const ce::Timeout& e) { return fmt::format("addr: {}\ntimeout: handshake", e.addr); },
          [](const ce::WrongProtocol& e) { return e.detail; },
          [](const ce::Rejected& e) {
            return fmt::format("code: {}\nmessage: {}", e.code, e.message);
          },
          [](const ce::Tls& e) { return e.detail; },
          [](const ce::Other& e) { return e.detail; },
      },
      kind);
}

Notice connect_failed_notice(const engine::ConnectErrorKind& kind) {
  return one_button_notice(engine::connect_error_title(kind), engine::connect_error_text(kind),
                           connect_failed_details(kind), kSeverityError);
}

Notice connection_lost_notice(std::string_view text) {
  return one_button_notice(
      "Verbindung verloren",
      "Die Verbindung zum Server wurde unterbrochen und konnte nicht wiederhergestellt werden.",
      std::string(text), kSeverityError);
}

// A warning and not an error, since push-to-talk still works while the window has focus.
Notice hotkey_unavailable_notice(std::string_view key, std::string_view detail) {
  return one_button_notice(
      "PTT-Hotkey nicht verfügbar",
      "Diese Taste konnte nicht als globaler Hotkey registriert werden. Du kannst sie weiter "
      "benutzen, solange das Fenster fokussiert ist — oder im PTT-Menü eine andere Taste wählen.",
      fmt::format("key: {}\ndetail: {}", key, detail), kSeverityWarning);
}

}  // namespace vl::app
