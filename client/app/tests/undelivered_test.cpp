// Chat the engine reports undelivered comes back in front of the user however the connection
// ended, whole and once; what the history shows stored after all is taken out again; and the
// status line speaks of now.
#include "vl/app/undelivered.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/app_fixture.hpp"
#include "vl/app/channel_list.hpp"
#include "vl/app/channel_view.hpp"
#include "vl/app/client_app.hpp"
#include "vl/app/composer.hpp"
#include "vl/app/events.hpp"

namespace vl::app {
namespace {

namespace ev = engine::ev;
using engine::ChatChange;
using test::AppFixture;
using test::text;
using test::voice;

ev::Connected connected(std::uint32_t me, std::vector<Channel> channels) {
  return ev::Connected{
      .identity =
          protocol::Identity{.user_id = me, .name = "me", .discriminator = 1, .account_id = {}},
      .role = protocol::Role::Member,
      .channels = std::move(channels)};
}

protocol::ChatMessage stored(std::uint64_t id, std::uint32_t user, std::string name,
                             std::string body) {
  return protocol::ChatMessage{.id = id,
                               .channel_id = 1,
                               .parent_id = {},
                               .user_id = user,
                               .user_name = std::move(name),
                               .body = std::move(body),
                               .created_at_ms = 0,
                               .edited_at_ms = {},
                               .deleted_at_ms = {}};
}

// Connected as user 5 to "lan:5050", "# chat" (1) shown with message 10 in it, "# other" (2).
void shown(AppFixture& f) {
  f.app.settings.server = "lan:5050";
  f.feed(ev::Connecting{});
  f.feed(connected(5, {text(1, "chat"), text(2, "other"), voice(3, "talk")}));
  channel_list::row_clicked(f.app, 1);
  f.feed(ev::MessageHistory{1, {stored(10, 9, "bob", "hi")}, false});
  (void)f.commands();
}

// A frame after the user changed the composer or the selection.
void user_frame(AppFixture& f) {
  FrameInput in;
  in.now = f.t0;
  (void)begin_frame(f.app, in);
}

// Types `body` into the composer of the shown channel and sends it.
void send(AppFixture& f, std::string body) {
  f.app.composer_text = std::move(body);
  ASSERT_EQ(composer::send(f.app, *f.app.selected_channel), composer::SendResult::Sent);
}

// The reconnect gives up: the engine reports the post after ConnectionLost, then the session
// ends. The text waits, named in the status line through the connect page, and comes back whole
// when its channel is shown again on a new connection to the same server, into a text channel of
// the same id and name; otherwise the status keeps naming it.
TEST(Undelivered, KeptThroughTheGiveUpUntilItsChannelIsShownAgain) {
  const std::string long_body(4000, 'x');
  struct Case {
    const char* label;
    std::string server;             // of the new connection
    std::vector<Channel> channels;  // of the new connection
    bool comes_back;
  };
  const std::vector<Case> cases = {
      {"same server, same channel", "lan:5050", {text(1, "chat"), text(2, "other")}, true},
      {"another server", "lan:5051", {text(1, "chat"), text(2, "other")}, false},
      {"the channel renamed", "lan:5050", {text(1, "plaudern"), text(2, "other")}, false},
      {"the id now a voice channel", "lan:5050", {voice(1, "chat"), text(2, "other")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppFixture f;
    shown(f);
    send(f, long_body);
    (void)f.commands();
    f.feed({ev::Reconnecting{1}, ev::Reconnecting{5}, ev::ConnectionLost{"gone"},
            ev::ChatUndelivered{.channel_id = 1, .body = long_body, .ref = 1},
            ev::ConnectFailed{engine::connect_error::Other{"Reconnect fehlgeschlagen"}},
            ev::Disconnected{}});
    const std::string named = "Nachricht nicht zugestellt: " + std::string(60, 'x') + "…";
    EXPECT_EQ(f.app.status, named);
    EXPECT_EQ(f.app.composer_text, "");
    f.app.notice.reset();  // "OK"

    f.app.settings.server = c.server;
    f.feed(ev::Connecting{});
    // A body that cannot come back never holds the status line.
    const bool elsewhere_server = c.server != "lan:5050";
    EXPECT_EQ(f.app.status, elsewhere_server ? "connecting…" : named);
    f.feed(connected(6, c.channels));
    EXPECT_EQ(f.app.status, c.comes_back ? named : "connected as me#0001");
    channel_list::row_clicked(f.app, 2);  // another channel first: nothing there
    EXPECT_EQ(f.app.composer_text, "");
    channel_list::row_clicked(f.app, 1);
    if (c.comes_back) {
      EXPECT_EQ(f.app.composer_text, long_body);  // whole, never cut to 60 characters
      EXPECT_EQ(f.app.status, "Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld");
    } else {
      EXPECT_EQ(f.app.composer_text, "");
      EXPECT_EQ(f.app.status, "connected as me#0001");
      // It stays named in the channel view instead.
      const auto elsewhere = kept_elsewhere(f.app);
      ASSERT_EQ(elsewhere.size(), 1u);
      EXPECT_EQ(kept_label(*elsewhere[0]), named);
    }
    // Once back it is the user's text: a later channel switch does not bring it again.
    channel_list::row_clicked(f.app, 2);
    channel_list::row_clicked(f.app, 1);
    EXPECT_EQ(f.app.composer_text, "");
    for (const auto& command : f.commands()) {
      EXPECT_FALSE(std::holds_alternative<engine::cmd::PostChat>(command));  // never sent again
    }
  }
}

// Text the user had typed when the report came keeps the composer: the undelivered body is named,
// and comes in whole once the user has sent what was there.
TEST(Undelivered, WaitsForTheComposerToBeFree) {
  const std::string body = std::string(70, 'z') + " Ende";
  AppFixture f;
  shown(f);
  f.app.composer_text = "schon neu";
  f.feed(ev::ChatUndelivered{1, body});
  EXPECT_EQ(f.app.composer_text, "schon neu");
  EXPECT_EQ(f.app.status, "Nachricht nicht zugestellt: " + std::string(60, 'z') + "…");
  ASSERT_EQ(composer::send(f.app, 1), composer::SendResult::Sent);
  EXPECT_EQ(f.app.composer_text, body);
  EXPECT_EQ(f.app.status, "Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld");
}

// A one-way outage lets the server store a post whose acknowledgement never came: the first
// history page after the re-subscribe shows it, and the restored text goes out of the composer
// again while the composer still holds it as restored. Only the user's own message from that
// connection, with the same text and an id above the newest the view held at the send, counts.
TEST(Undelivered, StoredAfterAllIsTakenOutAgain) {
  constexpr std::string_view kBack =
      "Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld";
  struct Case {
    const char* label;
    std::vector<protocol::ChatMessage> page;
    std::string typed_before_page;  // appended to the restored text before the page comes
    std::string composer;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"stored",
       {stored(10, 9, "bob", "hi"), stored(11, 5, "me", "hallo")},
       "",
       "",
       "Nachricht wurde doch zugestellt"},
      {"not stored", {stored(10, 9, "bob", "hi")}, "", "hallo", std::string(kBack)},
      {"someone else's", {stored(11, 9, "bob", "hallo")}, "", "hallo", std::string(kBack)},
      // After a server restart another user may hold the old id.
      {"another name under the own id",
       {stored(11, 5, "eve", "hallo")},
       "",
       "hallo",
       std::string(kBack)},
      {"another connection's", {stored(11, 7, "me", "hallo")}, "", "hallo", std::string(kBack)},
      {"older than the send", {stored(9, 5, "me", "hallo")}, "", "hallo", std::string(kBack)},
      {"another text", {stored(11, 5, "me", "hallo!")}, "", "hallo", std::string(kBack)},
      {"changed by the user",
       {stored(11, 5, "me", "hallo")},
       " du",
       "hallo du",
       std::string(kBack)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppFixture f;
    shown(f);
    send(f, "hallo");
    f.feed({ev::Reconnecting{1}, connected(6, {text(1, "chat"), text(2, "other")}),
            ev::Reconnected{}, ev::ChatUndelivered{.channel_id = 1, .body = "hallo", .ref = 1}});
    ASSERT_EQ(f.app.composer_text, "hallo");
    EXPECT_EQ(f.app.status, kBack);
    f.app.composer_text += c.typed_before_page;
    user_frame(f);
    f.feed(ev::MessageHistory{1, c.page, false});
    EXPECT_EQ(f.app.composer_text, c.composer);
    EXPECT_EQ(f.app.status, c.status);
    // Only the first page after the connect is looked at, not an older one fetched later.
    f.feed(ev::MessageHistory{1, {stored(11, 5, "me", "hallo")}, false});
    EXPECT_EQ(f.app.composer_text, c.composer);
  }
}

// An undelivered edit stays an edit where the message is still the user's on this connection:
// the composer comes back in edit mode. On a new connection it is not (every connection has its
// own user id): the text comes back plain, Enter posts it as a new message, and the status says
// so. A delete's status goes when the history shows the message deleted.
TEST(Undelivered, EditsAndDeletes) {
  constexpr std::string_view kEditBack =
      "Bearbeitung nicht zugestellt; der Text steht wieder im Eingabefeld";
  constexpr std::string_view kEditBackAsPost =
      "Bearbeitung nicht zugestellt; der Text steht als neue Nachricht im Eingabefeld";
  AppFixture f;
  shown(f);
  f.feed(ev::MessagePosted{stored(40, 5, "me", "alt")});
  f.feed(ev::ChatUndelivered{1, "neu", ChatChange::Edit, 40});  // an orderly end, still connected
  EXPECT_EQ(f.app.composer_text, "neu");
  EXPECT_EQ(f.app.reply_target, 40u);
  EXPECT_EQ(f.app.status, kEditBack);
  const auto bar = composer::reply_bar(f.app, 1);
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->editing);

  // Left as it came back, it waits for the next connection.
  f.feed(ev::Disconnected{});
  EXPECT_EQ(f.app.status, "Bearbeitung nicht zugestellt: neu");
  f.feed(ev::Connecting{});
  f.feed(connected(6, {text(1, "chat"), text(2, "other")}));
  channel_list::row_clicked(f.app, 1);
  f.feed(ev::MessageHistory{1, {stored(40, 5, "me", "alt")}, false});
  EXPECT_EQ(f.app.composer_text, "neu");
  EXPECT_FALSE(f.app.reply_target);
  EXPECT_EQ(f.app.status, kEditBackAsPost);
  (void)f.commands();
  ASSERT_EQ(composer::send(f.app, 1), composer::SendResult::Sent);
  const auto commands = f.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<engine::cmd::PostChat>(commands[0]));
  EXPECT_EQ(f.app.status, std::nullopt);

  // An edit the history shows done after all.
  f.feed(ev::MessagePosted{stored(41, 6, "me", "alt")});
  channel_view::edit_message_clicked(f.app, 1, 41);
  send(f, "neu 41");
  f.feed({ev::Reconnecting{1}, connected(7, {text(1, "chat")}), ev::Reconnected{},
          ev::ChatUndelivered{1, "neu 41", ChatChange::Edit, 41, 2}});
  EXPECT_EQ(f.app.composer_text, "neu 41");
  EXPECT_EQ(f.app.status, kEditBackAsPost);
  auto edited = stored(41, 6, "me", "neu 41");
  edited.edited_at_ms = 5;
  f.feed(ev::MessageHistory{1, {edited}, false});
  EXPECT_EQ(f.app.composer_text, "");
  EXPECT_EQ(f.app.status, "Bearbeitung wurde doch zugestellt");

  // Deletes: the status goes when the history shows the message deleted, not before.
  for (const bool done : {false, true}) {
    SCOPED_TRACE(done ? "deleted after all" : "not deleted");
    f.feed({ev::Reconnecting{1}, connected(8, {text(1, "chat")}), ev::Reconnected{},
            ev::ChatUndelivered{1, "", ChatChange::Delete, 41}});
    EXPECT_EQ(f.app.status, "Löschen nicht zugestellt");
    auto page = stored(41, 6, "me", done ? "[deleted]" : "neu 41");
    if (done) page.deleted_at_ms = 9;
    f.feed(ev::MessageHistory{1, {page}, false});
    EXPECT_EQ(f.app.status,
              done ? std::nullopt : std::optional<std::string>("Löschen nicht zugestellt"));
  }
}

// A report without the channel (an edit typed as the session ended) finds it in the stores.
TEST(Undelivered, AnEditOfAnUnknownChannelFindsItsMessage) {
  AppFixture f;
  shown(f);
  f.feed({ev::MessagePosted{stored(40, 5, "me", "alt")}, ev::ConnectionLost{"gone"},
          ev::ChatUndelivered{255, "neu", ChatChange::Edit, 40}, ev::Disconnected{}});
  EXPECT_EQ(f.app.status, "Bearbeitung nicht zugestellt: neu");
  f.feed({ev::Connecting{}, connected(6, {text(1, "chat")})});
  channel_list::row_clicked(f.app, 1);
  EXPECT_EQ(f.app.composer_text, "neu");
}

// The status line speaks of now: a text that stands in the composer again is told until it is
// sent or the composer is emptied; one not back yet is named through every other status; the
// size status goes when the text changes; an end of the connection clears what is not about
// undelivered chat or the settings file.
TEST(Undelivered, TheStatusLineSpeaksOfNow) {
  constexpr std::string_view kBack =
      "Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld";
  enum class Start { Back, Named, TooLong, Reconnected, SettingsHeld };
  struct Case {
    const char* label;
    Start start;
    std::function<void(AppFixture&)> then;
    std::optional<std::string> status;
  };
  const auto posted = [](AppFixture& f) {
    for (std::uint64_t id = 100; id < 2100; ++id)
      f.feed(ev::MessagePosted{stored(id, 9, "bob", "flut")});
  };
  const std::vector<Case> cases = {
      {"back, then sent", Start::Back, [](AppFixture& f) { (void)composer::send(f.app, 1); },
       std::nullopt},
      {"back, then emptied", Start::Back,
       [](AppFixture& f) {
         f.app.composer_text.clear();
         user_frame(f);
       },
       std::nullopt},
      {"back, then another channel", Start::Back,
       [](AppFixture& f) { channel_list::row_clicked(f.app, 2); }, std::nullopt},
      {"back, then edited", Start::Back,
       [](AppFixture& f) {
         f.app.composer_text += "!";
         user_frame(f);
       },
       std::string(kBack)},
      {"back, then 2000 messages", Start::Back, posted, std::string(kBack)},
      {"back, edited, then disconnected", Start::Back,
       [](AppFixture& f) {
         f.app.composer_text += "!";
         user_frame(f);
         f.feed(ev::Disconnected{});
       },
       "Entwurf: hallo!"},  // the user's own text now, kept for the next connection
      {"named, then other statuses", Start::Named,
       [](AppFixture& f) {
         f.feed({ev::JoinedVoice{3}, ev::Status{"join: broken pipe"}, ev::Reconnecting{1},
                 connected(6, {text(1, "chat"), text(2, "other")}), ev::Reconnected{}});
       },
       "Nachricht nicht zugestellt: hallo"},
      {"named, then disconnected", Start::Named, [](AppFixture& f) { f.feed(ev::Disconnected{}); },
       "Nachricht nicht zugestellt: hallo"},
      {"size status, then a change", Start::TooLong,
       [](AppFixture& f) {
         f.app.composer_text.pop_back();
         user_frame(f);
       },
       std::nullopt},
      {"size status, then emptied", Start::TooLong,
       [](AppFixture& f) {
         f.app.composer_text.clear();
         user_frame(f);
       },
       std::nullopt},
      {"size status, then events", Start::TooLong,
       [](AppFixture& f) {
         f.feed(ev::PacketRates{1, 2});
         user_frame(f);
       },
       "message not sent: 4097 bytes, at most 4096"},
      {"reconnected, then disconnected", Start::Reconnected,
       [](AppFixture& f) { f.feed(ev::Disconnected{}); }, std::nullopt},
      {"reconnected, then the connect fails", Start::Reconnected,
       [](AppFixture& f) { f.feed(ev::ConnectFailed{engine::connect_error::Other{"x"}}); },
       std::nullopt},
      {"back, then the connect fails", Start::Back,
       [](AppFixture& f) { f.feed(ev::ConnectFailed{engine::connect_error::Other{"x"}}); },
       std::string(kBack)},
      {"settings status, then disconnected", Start::SettingsHeld,
       [](AppFixture& f) { f.feed(ev::Disconnected{}); }, "settings unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppFixture f;
    shown(f);
    switch (c.start) {
      case Start::Back:
        f.feed(ev::ChatUndelivered{1, "hallo"});
        ASSERT_EQ(f.app.status, kBack);
        break;
      case Start::Named:
        f.feed(ev::ChatUndelivered{2, "hallo"});
        break;
      case Start::TooLong:
        f.app.composer_text = std::string(4097, 'y');
        ASSERT_EQ(composer::send(f.app, 1), composer::SendResult::TooLong);
        ASSERT_EQ(f.app.status, "message not sent: 4097 bytes, at most 4096");
        break;
      case Start::Reconnected:
        f.feed({ev::Reconnecting{1}, connected(6, {text(1, "chat")}), ev::Reconnected{}});
        ASSERT_EQ(f.app.status, "reconnected");
        break;
      case Start::SettingsHeld:
        f.app.status = "settings unreadable";
        f.app.settings_status_held = true;
        break;
    }
    c.then(f);
    EXPECT_EQ(f.app.status, c.status);
  }
}

// Reports pair with their sends by number, never by text, and a stored message counts for one
// body only, posted after that body's send: "ok" stored, then "ok" again into an outage comes
// back; two equal texts into one outage with one stored come back once.
TEST(Undelivered, PairedByIdentityNeverByText) {
  constexpr std::string_view kBack =
      "Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld";
  struct Case {
    const char* label;
    bool first_delivered;
    std::vector<protocol::ChatMessage> page;
    std::string composer;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"ok stored, then ok into an outage",
       true,
       {stored(11, 5, "me", "ok")},
       "ok",
       std::string(kBack)},
      {"two equal texts, one stored",
       false,
       {stored(11, 5, "me", "ok")},
       "ok",
       "Nachricht wurde doch zugestellt"},
      {"two equal texts, both stored",
       false,
       {stored(11, 5, "me", "ok"), stored(12, 5, "me", "ok")},
       "",
       "Nachricht wurde doch zugestellt"},
  };
  // The reports and the history page in frames of their own, and all in one frame.
  for (const bool one_frame : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.label << (one_frame ? ", one frame" : ""));
      AppFixture f;
      shown(f);
      send(f, "ok");
      if (c.first_delivered) {
        f.feed({ev::ChatDelivered{1}, ev::MessagePosted{stored(11, 5, "me", "ok")}});
      }
      send(f, "ok");
      std::vector<engine::EngineEvent> reports = {
          ev::Reconnecting{1}, connected(6, {text(1, "chat")}), ev::Reconnected{}};
      if (!c.first_delivered)
        reports.push_back(ev::ChatUndelivered{.channel_id = 1, .body = "ok", .ref = 1});
      reports.push_back(ev::ChatUndelivered{.channel_id = 1, .body = "ok", .ref = 2});
      if (one_frame) {
        reports.push_back(ev::MessageHistory{1, c.page, false});
        f.feed(std::move(reports));
      } else {
        f.feed(std::move(reports));
        f.feed(ev::MessageHistory{1, c.page, false});
      }
      EXPECT_EQ(f.app.composer_text, c.composer);
      EXPECT_EQ(f.app.status, c.status);
    }
  }
}

// Which line holds the status and when each leaves, for every line and the facts that move it.
TEST(Undelivered, StatusLineRules) {
  using Line = UndeliveredState::Line;
  struct Case {
    const char* label;
    Line line;
    LineFacts facts;
    Line next;
  };
  const std::vector<Case> cases = {
      {"nothing, nothing waits", Line::None, {}, Line::None},
      {"nothing, a body waits", Line::None, {.waiting = true}, Line::Named},
      {"named stays over a newer status",
       Line::Named,
       {.replaced = true, .waiting = true},
       Line::Named},
      {"named leaves when nothing waits", Line::Named, {}, Line::None},
      {"back stays while edited", Line::Back, {.composer_changed = true}, Line::Back},
      {"back leaves when emptied", Line::Back, {.composer_empty = true}, Line::None},
      {"back leaves when the target changes", Line::Back, {.reply_changed = true}, Line::None},
      {"back yields to a newer status", Line::Back, {.replaced = true}, Line::None},
      {"back gives way to a waiting body", Line::Back, {.waiting = true}, Line::Named},
      {"delivered leaves when the composer changes",
       Line::Delivered,
       {.composer_changed = true},
       Line::None},
      {"delivered stays otherwise", Line::Delivered, {}, Line::Delivered},
      {"delete stays until done", Line::Delete, {}, Line::Delete},
      {"delete leaves when done", Line::Delete, {.deletes_done = true}, Line::None},
      {"delete yields to a newer status", Line::Delete, {.replaced = true}, Line::None},
      {"size status wins over a waiting body", Line::TooLong, {.waiting = true}, Line::TooLong},
      {"size status leaves when the text changes",
       Line::TooLong,
       {.composer_changed = true, .waiting = true},
       Line::Named},
      {"size status yields to a newer status", Line::TooLong, {.replaced = true}, Line::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(next_line(c.line, c.facts), c.next);
  }
}

// A body that cannot come back (its channel deleted) never holds the status line: a server
// error and a kick are each seen. It stays named in the channel view, where one click puts it
// whole into the composer of the text channel on screen and "✕" drops the next.
TEST(Undelivered, AKeptBodyThatCannotComeBackLeavesTheStatusLine) {
  const std::string body = std::string(70, 'k');
  AppFixture f;
  shown(f);
  channel_list::row_clicked(f.app, 2);
  send(f, body);
  send(f, "zweiter");
  f.feed({ev::ChannelDeleted{{2}}, ev::ChatUndelivered{.channel_id = 2, .body = body, .ref = 1},
          ev::ChatUndelivered{.channel_id = 2, .body = "zweiter", .ref = 2}});
  const std::string named = "Nachricht nicht zugestellt: " + std::string(60, 'k') + "…";
  ASSERT_EQ(kept_elsewhere(f.app).size(), 2u);
  EXPECT_EQ(kept_label(*kept_elsewhere(f.app)[0]), named);
  f.feed(ev::Status{"ProtocolError: channel 2 is not a threaded channel"});
  EXPECT_EQ(f.app.status, "ProtocolError: channel 2 is not a threaded channel");
  f.feed(ev::Status{"Du wurdest vom Server entfernt: kicked by admin"});
  EXPECT_EQ(f.app.status, "Du wurdest vom Server entfernt: kicked by admin");
  user_frame(f);
  EXPECT_EQ(f.app.status, "Du wurdest vom Server entfernt: kicked by admin");

  (void)f.commands();
  channel_list::row_clicked(f.app, 1);
  f.app.composer_text = "schon da";
  take_kept_clicked(f.app);
  EXPECT_EQ(f.app.composer_text, "schon da\n" + body);
  discard_kept_clicked(f.app);
  EXPECT_TRUE(kept_elsewhere(f.app).empty());
  for (const auto& command : f.commands()) {
    EXPECT_FALSE(std::holds_alternative<engine::cmd::PostChat>(command));  // nothing sent
  }
}

// Text in the composer when the connection ends is kept like an undelivered body of its
// channel: the first channel click of the next connection brings it back instead of emptying
// it, a restored text the user changed by one letter included.
TEST(Undelivered, ComposerTextAcrossAConnectionsEnd) {
  struct Case {
    const char* label;
    bool restored_first;
    std::string typed;
    std::string back;
  };
  const std::vector<Case> cases = {
      {"typed", false, "halb geschrieben", "halb geschrieben"},
      {"restored, changed by one letter", true, "!", "hallo!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppFixture f;
    shown(f);
    if (c.restored_first) {
      f.feed(ev::ChatUndelivered{1, "hallo"});
      ASSERT_EQ(f.app.composer_text, "hallo");
      f.app.composer_text += c.typed;
    } else {
      f.app.composer_text = c.typed;
    }
    user_frame(f);
    f.feed(ev::Disconnected{});
    EXPECT_EQ(f.app.composer_text, "");
    f.feed({ev::Connecting{}, connected(6, {text(1, "chat"), text(2, "other")})});
    channel_list::row_clicked(f.app, 1);
    EXPECT_EQ(f.app.composer_text, c.back);
    EXPECT_EQ(f.app.status, "der Text steht wieder im Eingabefeld");
  }
}

// A post or an edit the server refuses comes back like an undelivered one, with the server's
// text in the status line.
TEST(Undelivered, RefusedComesBackWithTheServersText) {
  AppFixture f;
  shown(f);
  send(f, "zu schnell");
  f.feed({ev::Status{"ProtocolError: too many requests"},
          ev::ChatUndelivered{.channel_id = 1,
                              .body = "zu schnell",
                              .ref = 1,
                              .refused = "ProtocolError: too many requests"}});
  EXPECT_EQ(f.app.composer_text, "zu schnell");
  EXPECT_EQ(f.app.status,
            "Nachricht abgelehnt (ProtocolError: too many requests); der Text steht wieder im "
            "Eingabefeld");
  // Never stored: the history after a reconnect does not take it out.
  f.feed({ev::Reconnecting{1}, connected(6, {text(1, "chat")}), ev::Reconnected{}});
  f.feed(ev::MessageHistory{1, {stored(11, 5, "me", "zu schnell")}, false});
  EXPECT_EQ(f.app.composer_text, "zu schnell");
}

}  // namespace
}  // namespace vl::app
