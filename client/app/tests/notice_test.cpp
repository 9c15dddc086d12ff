#include "vl/app/notice.hpp"

#include <gtest/gtest.h>

#include "vl/app/text.hpp"

namespace vl::app {
namespace {

namespace ce = engine::connect_error;

TEST(Notice, ConnectFailedByKind) {
  struct Case {
    engine::ConnectErrorKind kind;
    std::string title, message, details;
  };
  const Case cases[] = {
      {ce::NotFound{"example.org:5000", "no such host"}, "Server nicht gefunden",
       "Der Server 'example.org:5000' konnte nicht erreicht werden. Bitte prüfe die Adresse und ob "
       "du online bist.",
       "server: example.org:5000\nlookup: no such host"},
      {ce::Refused{"1.2.3.4:5000", "connection refused"}, "Verbindung abgelehnt",
       "Der Server hat die Verbindung abgelehnt. Möglicherweise ist der Port falsch oder es läuft "
       "kein voice-lumna-Server an dieser Adresse.",
       "addr: 1.2.3.4:5000\nerror: connection refused"},
      {ce::Timeout{"1.2.3.4:5000"}, "Server antwortet nicht",
       "Der Server antwortet nicht innerhalb der Zeitvorgabe. Eventuell ist der Server offline "
       "oder ein UDP-Port wird blockiert.",
       "addr: 1.2.3.4:5000\ntimeout: handshake"},
      {ce::WrongProtocol{"bad alpn"}, "Falsches Protokoll",
       "Verbunden, aber die Gegenstelle spricht kein voice-lumna-Protokoll. Bitte prüfe die "
       "Adresse oder die Server-Version.",
       "bad alpn"},
      {ce::Rejected{"ProtocolVersionMismatch", "too old"}, "Vom Server abgelehnt",
       "Der Server hat die Verbindung abgelehnt: too old",
       "code: ProtocolVersionMismatch\nmessage: too old"},
      {ce::Tls{"handshake failed"}, "TLS-Fehler",
       "Die verschlüsselte Verbindung konnte nicht aufgebaut werden.", "handshake failed"},
      {ce::Other{"Audio-Ausgabe konnte nicht geöffnet werden: busy"}, "Verbindungsfehler",
       "Die Verbindung ist fehlgeschlagen.", "Audio-Ausgabe konnte nicht geöffnet werden: busy"},
  };
  for (const auto& c : cases) {
    const Notice n = connect_failed_notice(c.kind);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.message, c.message);
    EXPECT_EQ(n.details, c.details);
    EXPECT_EQ(n.severity, kSeverityError);
    EXPECT_EQ(n.buttons, (std::vector<NoticeButton>{{"OK", "dismiss"}}));
  }
}

TEST(Notice, ConnectionLostAndHotkey) {
  const Notice lost = connection_lost_notice("timed out");
  EXPECT_EQ(lost.title, "Verbindung verloren");
  EXPECT_EQ(lost.message,
            "Die Verbindung zum Server wurde unterbrochen und konnte nicht wiederhergestellt "
            "werden.");
  EXPECT_EQ(lost.details, "timed out");
  EXPECT_EQ(lost.severity, kSeverityError);

  const Notice hotkey = hotkey_unavailable_notice("F1", "BadAccess");
  EXPECT_EQ(hotkey.title, "PTT-Hotkey nicht verfügbar");
  EXPECT_EQ(hotkey.message,
            "Diese Taste konnte nicht als globaler Hotkey registriert werden. Du kannst sie weiter "
            "benutzen, solange das Fenster fokussiert ist — oder im PTT-Menü eine andere Taste "
            "wählen.");
  EXPECT_EQ(hotkey.details, "key: F1\ndetail: BadAccess");
  EXPECT_EQ(hotkey.severity, kSeverityWarning);
  EXPECT_EQ(hotkey.buttons, (std::vector<NoticeButton>{{"OK", "dismiss"}}));
}

TEST(Notice, LongServerTextIsBounded) {
  const std::string huge(64 * 1024, 'x');
  const Notice n = connect_failed_notice(ce::Rejected{"ProtocolError", huge});
  bool cut = false;
  EXPECT_EQ(first_chars(n.message, kNoticeMessageChars, &cut).size(), kNoticeMessageChars);
  EXPECT_TRUE(n.message.ends_with("…"));
  EXPECT_EQ(n.message.size(), kNoticeMessageChars + std::string_view("…").size());
  EXPECT_TRUE(n.message.starts_with("Der Server hat die Verbindung abgelehnt: xxx"));
  // The details keep the whole text: they are drawn in a scroll area of bounded height.
  EXPECT_EQ(n.details->size(),
            huge.size() + std::string_view("code: ProtocolError\nmessage: ").size());
}

TEST(Notice, MessageColourBySeverity) {
  EXPECT_EQ(notice_message_colour(0), (Rgb{220, 220, 220}));
  EXPECT_EQ(notice_message_colour(1), (Rgb{229, 183, 46}));
  EXPECT_EQ(notice_message_colour(2), (Rgb{229, 107, 107}));
}

}  // namespace
}  // namespace vl::app
