/*
 * Turns connection failures, a lost connection and an unavailable hotkey into notices and compares
 * their exact text, severity and buttons. The table test goes through the error kinds one by one.
 * The later tests pin the limit on long text: the message is cut by characters and by line breaks
 * while the details keep the whole, first through a refusal and then on the cutting function
 * directly. The last test fixes the colour that goes with each severity number.
 */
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
    // Severity and the single OK button do not depend on the kind, so they are checked here and
    // not listed in the table.
    EXPECT_EQ(n.buttons, (std::vector<NoticeButton>{{"OK", "dismiss"}}));
  }
}

TEST(Notice, ConnectionLostAndHotkey) {
  const Notice lost = connection_lost_notice("timed out");
  EXPECT_EQ(lost.title, "Verbindung verloren");
  EXPECT_EQ(lost.message,
            "Die Verbindung zum Server wurde unterbrochen und konnte nicht wiederhergestellt "
            "werden.");
  // The reason goes into the details bare, without a label; the message is the same whatever the
  // reason.
  EXPECT_EQ(lost.details, "timed out");
  EXPECT_EQ(lost.severity, kSeverityError);

  const Notice hotkey = hotkey_unavailable_notice("F1", "BadAccess");
  EXPECT_EQ(hotkey.title, "PTT-Hotkey nicht verfügbar");
  EXPECT_EQ(hotkey.message,
            "Diese Taste konnte nicht als globaler Hotkey registriert werden. Du kannst sie weiter "
            "benutzen, solange das Fenster fokussiert ist — oder im PTT-Menü eine andere Taste "
            "wählen.");
  EXPECT_EQ(hotkey.details, "key: F1\ndetail: BadAccess");
  // A warning and not an error, because the key still works while the window has the focus.
  EXPECT_EQ(hotkey.severity, kSeverityWarning);
  EXPECT_EQ(hotkey.buttons, (std::vector<NoticeButton>{{"OK", "dismiss"}}));
}

// The fixed text counts towards the limit, so 300 - 41 = 259 characters of the server's 65536
// remain in the message.
TEST(Notice, LongServerTextIsBounded) {
  const std::string huge(64 * 1024, 'x');
  const Notice n = connect_failed_notice(ce::Rejected{"ProtocolError", huge});
  // The first 300 characters (41 of them the fixed text), then "…".
  EXPECT_EQ(n.message,
            "Der Server hat die Verbindung abgelehnt: " + std::string(300 - 41, 'x') + "…");
  // Characters, not bytes.
  std::string umlauts;
  // Each "ä" is two bytes in UTF-8. A limit counted in bytes would leave room for only 129 of them
  // after the fixed text, not the 259 expected below.
  for (int i = 0; i < 400; ++i) umlauts += "ä";
  std::string kept;
  for (int i = 0; i < 300 - 41; ++i) kept += "ä";
  EXPECT_EQ(connect_failed_notice(ce::Rejected{"ProtocolError", umlauts}).message,
            "Der Server hat die Verbindung abgelehnt: " + kept + "…");
  EXPECT_TRUE(n.message.starts_with("Der Server hat die Verbindung abgelehnt: xxx"));
  // The details keep the whole text: they are drawn in a scroll area of bounded height.
  EXPECT_EQ(n.details->size(),
            huge.size() + std::string_view("code: ProtocolError\nmessage: ").size());
}

TEST(Notice, MessageIsCutAfterEightLineBreaksOr300Characters) {
  // Each line with its break is three characters, 180 in total. That is below 300 even behind the
  // fixed text, so here only the limit on line breaks can cut.
  std::string lines;  // "l0\nl1\n…" with 60 lines of 3 characters and a break each
  for (int i = 0; i < 60; ++i) {
    lines += 'l';
    lines += static_cast<char>('0' + i % 10);
    lines += '\n';
  }
  struct Case {
    const char* what;
    std::string message, shown;
  };
  // The eighth break itself is kept, and "…" appears only if something follows it. Breaks count as
  // characters too: 250 + 1 + 49 = 300 in the long-lines case. Text of exactly 300 characters is
  // left as it is.
  const Case cases[] = {
      {"short", "a\nb", "a\nb"},
      {"eight breaks, nothing after", "1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\n5\n6\n7\n8\n"},
      {"a ninth line", "1\n2\n3\n4\n5\n6\n7\n8\n9", "1\n2\n3\n4\n5\n6\n7\n8\n…"},
      {"sixty lines", lines, "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\n…"},
      {"long lines: 300 characters first", std::string(250, 'x') + "\n" + std::string(100, 'y'),
       std::string(250, 'x') + "\n" + std::string(49, 'y') + "…"},
      {"exactly 300 characters", std::string(300, 'z'), std::string(300, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_message_text(c.message), c.shown) << c.what;
  // The refusal from the server goes through it.
  const Notice n = connect_failed_notice(ce::Rejected{"ProtocolError", lines});
  // The fixed text holds no break, so it shares the first line with l0 and the cut still falls
  // after l7.
  EXPECT_EQ(n.message,
            "Der Server hat die Verbindung abgelehnt: l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\n…");
}

// Plain numbers are passed instead of the named severities, so a renumbering of the constants that
// would shift the colours is not hidden by this test.
TEST(Notice, MessageColourBySeverity) {
  EXPECT_EQ(notice_message_colour(0), (Rgb{220, 220, 220}));
  EXPECT_EQ(notice_message_colour(1), (Rgb{229, 183, 46}));
  EXPECT_EQ(notice_message_colour(2), (Rgb{229, 107, 107}));
}

}  // namespace
}  // namespace vl::app
