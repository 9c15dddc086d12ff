/*
 * Pins the exact wording that connection errors produce, both the German title and explanation
 * shown to users and the debug form that exposes the stored fields. Each test walks a table of
 * error values and compares the free functions and the fmt formatter against the same literals, so
 * the two routes cannot drift apart. Any change to the wording has to be made in these tables too.
 */
#include "vl/engine/connect_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vl::engine {
namespace {

namespace ce = connect_error;

TEST(ConnectError, EveryKindHasItsTitleAndExplanation) {
  struct Case {
    ConnectErrorKind kind;
    std::string_view title;
    std::string_view text;
  };
  // Only NotFound's server and Rejected's message reappear in the expected text; addresses, lookup
  // errors and details stay out of it, so Other reads the same with "anything" as with an empty
  // detail.
  const Case cases[] = {
      {ce::NotFound{"voice.example:5000", "Name or service not known"}, "Server nicht gefunden",
       "Der Server 'voice.example:5000' konnte nicht erreicht werden. Bitte prüfe die Adresse und "
       "ob du online bist."},
      {ce::Refused{"10.0.0.1:5000", "refused"}, "Verbindung abgelehnt",
       "Der Server hat die Verbindung abgelehnt. Möglicherweise ist der Port falsch oder es läuft "
       "kein voice-lumna-Server an dieser Adresse."},
      {ce::Timeout{"10.0.0.1:5000"}, "Server antwortet nicht",
       "Der Server antwortet nicht innerhalb der Zeitvorgabe. Eventuell ist der Server offline "
       "oder ein UDP-Port wird blockiert."},
      {ce::WrongProtocol{"expected Welcome, got Pong { nonce: 1 }"}, "Falsches Protokoll",
       "Verbunden, aber die Gegenstelle spricht kein voice-lumna-Protokoll. Bitte prüfe die "
       "Adresse oder die Server-Version."},
      {ce::Rejected{"Banned", "du bist gesperrt"}, "Vom Server abgelehnt",
       "Der Server hat die Verbindung abgelehnt: du bist gesperrt"},
      {ce::Tls{"bad config"}, "TLS-Fehler",
       "Die verschlüsselte Verbindung konnte nicht aufgebaut werden."},
      {ce::Other{"anything"}, "Verbindungsfehler", "Die Verbindung ist fehlgeschlagen."},
      {ce::Other{""}, "Verbindungsfehler", "Die Verbindung ist fehlgeschlagen."},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share the same expectation lines.
    SCOPED_TRACE(connect_error_debug(c.kind));
    EXPECT_EQ(connect_error_title(c.kind), c.title);
    EXPECT_EQ(connect_error_text(c.kind), c.text);
    // Joined from the table's literals rather than from the functions under test, so the ": "
    // separator is checked independently.
    const std::string display = fmt::format("{}: {}", c.title, c.text);
    EXPECT_EQ(connect_error_display(c.kind), display);
    EXPECT_EQ(fmt::format("{}", c.kind), display);
  }
}

TEST(ConnectError, DebugFormShowsTheData) {
  struct Case {
    ConnectErrorKind kind;
    std::string_view want;
  };
  // String fields are quoted and escaped: a"b prints as "a\"b" and a newline as \n, while braces
  // inside a detail pass through unchanged.
  const Case cases[] = {
      {ce::NotFound{"voice.example:5000", "Name or service not known"},
       "NotFound { server: \"voice.example:5000\", lookup: \"Name or service not known\" }"},
      {ce::Refused{"10.0.0.1:5000", "refused"},
       "Refused { addr: \"10.0.0.1:5000\", error: \"refused\" }"},
      {ce::Timeout{"10.0.0.1:5000"}, "Timeout { addr: \"10.0.0.1:5000\" }"},
      {ce::WrongProtocol{"expected Welcome, got Pong { nonce: 1 }"},
       "WrongProtocol { detail: \"expected Welcome, got Pong { nonce: 1 }\" }"},
      {ce::Rejected{"Banned", "a\"b"}, "Rejected { code: \"Banned\", message: \"a\\\"b\" }"},
      {ce::Tls{"bad\nconfig"}, "Tls { detail: \"bad\\nconfig\" }"},
      {ce::Other{""}, "Other { detail: \"\" }"},
  };
  // One flag per variant alternative, so adding a kind without a row here leaves a false entry and
  // fails the final count.
  std::vector<bool> seen(std::variant_size_v<ConnectErrorKind>);
  for (const Case& c : cases) {
    seen[c.kind.index()] = true;
    EXPECT_EQ(fmt::format("{:?}", c.kind), c.want);
    EXPECT_EQ(connect_error_debug(c.kind), c.want);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a kind has no row";
}

}  // namespace
}  // namespace vl::engine
