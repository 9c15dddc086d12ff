/*
 * Checks the pane for the selected channel and the composer below it, again by calling the
 * handlers and reading back view data, app fields and queued commands. Most tests share a fixture
 * that is connected as user 1 with voice channels 0 and 2 and text channel 1, and they fill the
 * chat by feeding engine events. The reply target ties the two halves together: clicks on messages
 * set it, and the composer reads it to decide between a new post, a reply and an edit of the
 * user's own message. Commands are only requests, so the stored chat changes when an event reports
 * the result.
 */
#include "vl/app/channel_view.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/app_fixture.hpp"
#include "vl/app/channel_list.hpp"
#include "vl/app/composer.hpp"

namespace vl::app {
namespace {

namespace cmd = engine::cmd;
namespace ev = engine::ev;
using test::AppFixture;
using test::message;
using test::text;
using test::user;
using test::voice;

class ChannelViewTest : public ::testing::Test {
 protected:
  // Whatever connecting queued is thrown away, so that each test can compare the whole queue with
  // its own commands.
  void SetUp() override {
    f.connect(1, {voice(0, "general"), text(1, "chat"), voice(2, "afk")});
    (void)f.commands();
  }
  // Goes through the same event path as a message from the engine, so the chat store is filled the
  // way it is in use.
  void post(protocol::ChatMessage m) { f.feed(ev::MessagePosted{std::move(m)}); }
  AppFixture f;
};

TEST_F(ChannelViewTest, WhatTheViewShows) {
  EXPECT_EQ(channel_view::view(f.app).kind, channel_view::Kind::NoSelection);
  // An id that is not in the channel list is told apart from having no selection at all.
  f.app.selected_channel = 9;
  EXPECT_EQ(channel_view::view(f.app).kind, channel_view::Kind::Unknown);

  f.app.selected_channel = 2;
  auto v = channel_view::view(f.app);
  EXPECT_EQ(v.kind, channel_view::Kind::Voice);
  EXPECT_EQ(v.heading, "afk");
  EXPECT_FALSE(v.in_channel);
  // Both clicks send a join, since no JoinedVoice has arrived in between to say that the user is
  // in the channel.
  channel_view::join_clicked(f.app, 2);
  channel_view::join_clicked(f.app, 2);
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::JoinVoice{2}, cmd::JoinVoice{2}}));

  f.app.selected_channel = 0;
  f.feed(ev::JoinedVoice{0});
  v = channel_view::view(f.app);
  EXPECT_TRUE(v.in_channel);
  EXPECT_TRUE(v.members.empty());  // "(nobody here yet)"
  f.feed(ev::ChannelState{0, {user(1, "me", 0), user(4, "bo", 0)}});
  // The view is a snapshot, so it has to be built again after every event before its members can
  // be compared.
  v = channel_view::view(f.app);
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(member_label(v.members[0]), "me (you)");

  f.app.selected_channel = 1;
  v = channel_view::view(f.app);
  EXPECT_EQ(v.kind, channel_view::Kind::Text);
  EXPECT_EQ(v.heading, "# chat");
  EXPECT_EQ(v.composer_id, "composer-1");
  EXPECT_EQ(v.composer_min_height, 64.0f);
  f.app.reply_target = 3;
  // The composer grows from 64 to 96 as soon as a reply target is set. Message 3 is not stored
  // here, so the height depends on the target alone and not on finding the message.
  EXPECT_EQ(channel_view::view(f.app).composer_min_height, 96.0f);
}

TEST_F(ChannelViewTest, HistoryAndOlderPages) {
  EXPECT_TRUE(channel_view::history(f.app, 1).empty);
  // The flag says that older messages exist, but without a stored message there is no id to ask
  // before, so the button stays away.
  f.feed(ev::MessageHistory{1, {}, true});  // an empty store shows no "älteres laden"
  EXPECT_TRUE(channel_view::history(f.app, 1).empty);
  EXPECT_FALSE(channel_view::history(f.app, 1).load_older);

  // Message 12 is a reply to 20, so the parent has the higher id and the lowest id is not at the
  // top level.
  f.feed(ev::MessageHistory{1, {message(20), message(12, 20)}, true});
  const auto h = channel_view::history(f.app, 1);
  EXPECT_FALSE(h.empty);
  EXPECT_TRUE(h.load_older);
  EXPECT_EQ(h.row_count, 2u);
  channel_view::load_older_clicked(f.app, 1);
  channel_view::load_older_clicked(f.app, 1);
  // The page is requested before the lowest stored id, 12. Taking the top-level message 20 instead
  // would fetch 12 again. The second click repeats the same request because no page has come in
  // yet.
  const EngineCommand fetch = cmd::FetchHistory{.channel_id = 1, .before = 12, .limit = 50};
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{fetch, fetch}));  // the oldest may be a reply
}

TEST_F(ChannelViewTest, MessageRows) {
  post(message(1, std::nullopt, 1));
  std::uint64_t parent = 1;
  // Builds a chain in which each message answers the one before it: 2 answers 1, 3 answers 2, up
  // to 8. Row i therefore sits at depth i.
  for (std::uint64_t id = 2; id <= 8; ++id, ++parent) post(message(id, parent, 9));
  auto edited = message(20, std::nullopt, 9);
  edited.user_name = "me";  // same name as the user, other id: not own
  post(edited);
  // The last event edits a message that is already deleted. It must not bring the message back or
  // give it an edited mark.
  f.feed({ev::MessageEdited{20, 1, "changed", 5}, ev::MessageDeleted{2, 1, 6},
          ev::MessageEdited{2, 1, "after delete", 7}});
  f.app.reply_target = 20;

  // Each level adds 18 up to the fifth, 5 * 18 = 90. Rows 6 and 7 lie deeper but stay at 90, so
  // long threads do not run off to the right.
  const int indents[] = {0, 18, 36, 54, 72, 90, 90, 90};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(channel_view::message_row(f.app, 1, i)->indent, indents[i]) << i;
  }
  // Rows are addressed by index and the result is optional. The loop above has already read this
  // row, so it can be dereferenced here.
  const auto own = *channel_view::message_row(f.app, 1, 0);
  EXPECT_TRUE(own.show_actions());
  const auto deleted = *channel_view::message_row(f.app, 1, 1);
  EXPECT_TRUE(deleted.deleted);
  EXPECT_FALSE(deleted.show_edited_mark());
  // Rows 0 to 7 are the chain; message 20 has no parent and follows as row 8. It was written by
  // user 9, so it offers no actions although the name matches.
  const auto other = *channel_view::message_row(f.app, 1, 8);
  EXPECT_EQ(other.id, 20u);
  EXPECT_EQ(other.body, "changed");
  EXPECT_TRUE(other.show_edited_mark());
  EXPECT_FALSE(other.show_actions());
  EXPECT_TRUE(other.is_target);
  // Nine rows exist, so index 9 is one past the end and yields nothing.
  EXPECT_FALSE(channel_view::message_row(f.app, 1, 9));

  // Unlike message_row, this takes a message id and not a row index.
  channel_view::message_clicked(f.app, 1, 2);  // deleted: no target
  EXPECT_EQ(f.app.reply_target, 20u);
  channel_view::message_clicked(f.app, 1, 5);
  EXPECT_EQ(f.app.reply_target, 5u);
}

TEST_F(ChannelViewTest, OwnMessageActions) {
  post(message(3, std::nullopt, 1));
  f.app.composer_text = "typing";
  // Replaces what was being typed with the stored body and makes the message the reply target.
  // There is no separate edit mode: sending with an own message as target is what turns the text
  // into an edit.
  channel_view::edit_message_clicked(f.app, 1, 3);
  EXPECT_EQ(f.app.composer_text, "body 3");
  EXPECT_EQ(f.app.reply_target, 3u);
  channel_view::delete_message_clicked(f.app, 3);
  // The trailing 1 is the request number, counted up from 1 on each connection's first request in
  // this test; deletions carry one just as posts and edits do.
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::DeleteChat{{3}, 1}}));
  EXPECT_EQ(f.app.chats.at(1).messages().at(3).body, "body 3");  // until the engine reports it
}

// The selection colour at 35 % opacity, also when the theme's own selection colour is
// translucent (ImGui's dark theme: alpha 0.35).
TEST(ChannelView, TargetFill) {
  // 255 * 0.35 = 89.25, stored as 89.
  EXPECT_EQ(channel_view::target_fill({0, 92, 128, 255}), (Rgb{0, 92, 128, 89}));
  // The opacity is set, not multiplied: scaling the alpha of 89 once more would give about 31, and
  // the fill would nearly vanish.
  EXPECT_EQ(channel_view::target_fill({66, 150, 250, 89}), (Rgb{66, 150, 250, 89}));
}

TEST_F(ChannelViewTest, ComposerSends) {
  // Repeats a whole string, because "ä" takes two bytes in UTF-8 and cannot be given as a single
  // char to the std::string constructor.
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  post(message(3, std::nullopt, 1));  // own
  post(message(4, std::nullopt, 9));  // another user's
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::uint64_t> target;
    std::vector<EngineCommand> sent;
    composer::SendResult result;
  };
  // The cases run in order on one app, so the request numbers continue from 1 to 5. The blank text
  // between 4 and 5 uses up none. Surrounding white space is trimmed, and a target that is not
  // stored counts as a reply, since it cannot be known as the user's own.
  const std::vector<Case> cases = {
      {"plain",
       "  hallo \n",
       std::nullopt,
       {cmd::PostChat{{1, std::nullopt, "hallo"}, 1}},
       composer::SendResult::Sent},
      // Each send gets the next number, which the engine's reports about it carry back.
      {"reply to another user",
       "ja",
       4,
       {cmd::PostChat{{1, 4, "ja"}, 2}},
       composer::SendResult::Sent},
      {"own message is edited",
       "neu",
       3,
       {cmd::EditChat{{3, "neu"}, 3}},
       composer::SendResult::Sent},
      {"target not stored", "x", 77, {cmd::PostChat{{1, 77, "x"}, 4}}, composer::SendResult::Sent},
      {"blank", " \n\t", 4, {}, composer::SendResult::Empty},
      {"4096 bytes in 2048 characters",
       repeat("ä", 2048),
       std::nullopt,
       {cmd::PostChat{{1, std::nullopt, repeat("ä", 2048)}, 5}},
       composer::SendResult::Sent},
      {"4097 bytes", std::string(4097, 'a'), 4, {}, composer::SendResult::TooLong},
      {"4098 bytes in 2049 characters", repeat("ä", 2049), 4, {}, composer::SendResult::TooLong},
      {"too long", std::string(5000, 'a'), 4, {}, composer::SendResult::TooLong},
  };
  for (const auto& c : cases) {
    f.app.composer_text = c.text;
    f.app.reply_target = c.target;
    // Cleared for each case, so the check after the loop sees the message of the last one, the
    // 5000 bytes.
    f.app.status.reset();
    EXPECT_EQ(composer::send(f.app, 1), c.result) << c.what;
    EXPECT_EQ(f.commands(), c.sent) << c.what;
    if (c.result == composer::SendResult::Sent) {
      EXPECT_TRUE(f.app.composer_text.empty()) << c.what;
      EXPECT_FALSE(f.app.reply_target) << c.what;
    } else {
      // A refused send must lose nothing: text and target stay as they were, so the user can
      // shorten the text and try again.
      EXPECT_EQ(f.app.composer_text, c.text) << c.what;
      EXPECT_EQ(f.app.reply_target, c.target) << c.what;
    }
  }
  EXPECT_EQ(f.app.status, "message not sent: 5000 bytes, at most 4096");
  // The limit is inclusive and counts bytes: 4096 one-byte letters pass just as 2048 two-byte ones
  // did.
  f.app.composer_text = std::string(4096, 'a');
  EXPECT_EQ(composer::send(f.app, 1), composer::SendResult::Sent);
}

TEST_F(ChannelViewTest, ReplyBar) {
  EXPECT_FALSE(composer::reply_bar(f.app, 1));
  // 60 characters but 120 bytes, so a bar that cut by bytes would shorten this text too early or
  // split a character.
  std::string umlauts;
  for (int i = 0; i < 60; ++i) umlauts += "ä";
  auto other = message(5, std::nullopt, 9);
  auto own = message(6, std::nullopt, 1);
  other.body = own.body = umlauts;
  post(other);
  post(own);
  struct Case {
    const char* what;
    std::uint64_t target;
    std::vector<engine::EngineEvent> before;
    std::string mark, text, hover;
  };
  // Order matters, as the events in "before" add up on one app: message 5 is first shown as
  // posted, then edited to 61 characters, then deleted. The cut keeps the first 60 characters and
  // adds "…", which drops the "b".
  const std::vector<Case> cases = {
      {"reply, 60 characters", 5, {}, "⤷", "@u9: " + umlauts, "Antwort abbrechen"},
      {"reply, 61 characters",
       5,
       {ev::MessageEdited{5, 1, umlauts + "b", 1}},
       "⤷",
       "@u9: " + umlauts + "…",
       "Antwort abbrechen"},
      {"reply to a deleted message",
       5,
       {ev::MessageDeleted{5, 1, 1}},
       "⤷",
       "@u9: [deleted]",
       "Antwort abbrechen"},
      {"target not stored", 77, {}, "⤷", "(antwort)", "Antwort abbrechen"},
      {"own message: editing", 6, {}, "✎", "bearbeiten: " + umlauts, "Bearbeiten abbrechen"},
      {"own message, 61 characters",
       6,
       {ev::MessageEdited{6, 1, umlauts + "b", 1}},
       "✎",
       "bearbeiten: " + umlauts + "…",
       "Bearbeiten abbrechen"},
  };
  for (const auto& c : cases) {
    f.feed(c.before);
    f.app.reply_target = c.target;
    const auto bar = composer::reply_bar(f.app, 1);
    // Stops the test here if there is no bar, because the lines below dereference it.
    ASSERT_TRUE(bar) << c.what;
    EXPECT_EQ(bar->mark, c.mark) << c.what;
    EXPECT_EQ(bar->text, c.text) << c.what;
    EXPECT_EQ(bar->cancel_hover, c.hover) << c.what;
  }
  // The target is still message 6 from the last case, so this cancels an edit. Only the target
  // goes; the text in the composer is left alone.
  f.app.composer_text = "kept";
  composer::cancel_reply_clicked(f.app);
  EXPECT_FALSE(f.app.reply_target);
  EXPECT_EQ(f.app.composer_text, "kept");
}

// After each of these the next keystrokes go into the composer's text.
TEST_F(ChannelViewTest, ActionsThatGiveTheComposerTheFocus) {
  post(message(3, std::nullopt, 1));  // own
  post(message(4, std::nullopt, 9));
  post(message(5, std::nullopt, 9));
  // Message 5 stays in the store as deleted, so the click on it below reaches a known message and
  // is still ignored.
  f.feed(ev::MessageDeleted{5, 1, 1});
  struct Case {
    const char* what;
    std::function<void(ClientApp&)> action;
    bool focus;
  };
  // Both kinds of send ask for the focus, even the blank one that sends nothing. Deleting does
  // not, and neither does a click that sets no target.
  const std::vector<Case> cases = {
      {"✎", [](ClientApp& a) { channel_view::edit_message_clicked(a, 1, 3); }, true},
      {"click on a message", [](ClientApp& a) { channel_view::message_clicked(a, 1, 4); }, true},
      {"click on a deleted message", [](ClientApp& a) { channel_view::message_clicked(a, 1, 5); },
       false},
      {"✕", [](ClientApp& a) { composer::cancel_reply_clicked(a); }, true},
      {"send",
       [](ClientApp& a) {
         a.composer_text = "hi";
         composer::send(a, 1);
       },
       true},
      {"send of a blank text",
       [](ClientApp& a) {
         a.composer_text = " ";
         composer::send(a, 1);
       },
       true},
      {"🗑", [](ClientApp& a) { channel_view::delete_message_clicked(a, 3); }, false},
  };
  for (const auto& c : cases) {
    // Reset before each action, otherwise the flag left by an earlier case would hide whether this
    // one set it.
    f.app.focus_composer = false;
    c.action(f.app);
    EXPECT_EQ(f.app.focus_composer, c.focus) << c.what;
  }
}

TEST(Composer, EnterSends) {
  // Builds the input of a single frame: the keys become key events, while Shift and the window
  // focus are states of the whole frame.
  auto frame = [](std::vector<KeyEvent> keys, bool shift = false, bool focus = true) {
    FrameInput in{.has_focus = focus, .shift_held = shift};
    for (auto k : keys) in.events.push_back({.kind = InputKind::Key, .key = k});
    return in;
  };
  const KeyEvent enter{.physical = kKeyEnter, .logical = kKeyEnter, .pressed = true};
  const KeyEvent repeat{
      .physical = kKeyEnter, .logical = kKeyEnter, .pressed = true, .repeat = true};
  const KeyEvent release{.physical = kKeyEnter, .logical = kKeyEnter, .pressed = false};
  const KeyEvent keypad{.physical = kKeyKpEnter, .logical = kKeyKpEnter, .pressed = true};
  EXPECT_TRUE(composer::enter_sends(frame({enter}), true));
  // A held key counts as well, so repeats are not filtered out here.
  EXPECT_TRUE(composer::enter_sends(frame({repeat}), true));
  EXPECT_TRUE(composer::enter_sends(frame({keypad}), true));
  // Only the press counts; if the release did too, one keystroke would send twice.
  EXPECT_FALSE(composer::enter_sends(frame({release}), true));
  EXPECT_FALSE(composer::enter_sends(frame({enter}, true), true));
  // The same key press does nothing when the second argument is false, nor in a frame without
  // focus, as the next check shows.
  EXPECT_FALSE(composer::enter_sends(frame({enter}), false));
  EXPECT_FALSE(composer::enter_sends(frame({enter}, false, false), true));
}

}  // namespace
}  // namespace vl::app
