/*
 * Calls the channel list's handlers directly on a connected app, with no window, and checks three
 * outcomes: the view built from the app, the app's own fields, and the commands queued for the
 * engine. Each test starts from its own fixture, connects as user 1 with a channel list, and feeds
 * engine events to bring the state to the point of interest. Reading the queue with commands()
 * also empties it, so a test discards what came before and then compares exactly what its clicks
 * caused. Rights come from the connect call, whose last argument makes the user an admin.
 */
#include "vl/app/channel_list.hpp"

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace vl::app {
namespace {

namespace cmd = engine::cmd;
namespace ev = engine::ev;
using protocol::Presence;
using test::AppFixture;
using test::text;
using test::user;
using test::voice;

TEST(ChannelList, SectionsLabelsAndMembers) {
  AppFixture f;
  f.connect(1, {text(5, "chat"), voice(0, "general"), voice(2, "afk")});
  // The two presences arrive by different routes: anna's is part of her record in the channel
  // state, while that of user 1 comes from a separate announcement after the list. The view has to
  // merge both.
  f.feed({ev::JoinedVoice{0},
          ev::ChannelState{0, {user(3, "anna", 0, Presence::Afk), user(1, "me", 0)}},
          ev::Speaking{3, true}, ev::PresenceChanged{1, Presence::Dnd}});
  channel_list::row_clicked(f.app, 5);
  const auto v = channel_list::list_view(f.app);
  ASSERT_EQ(v.voice.size(), 2u);
  ASSERT_EQ(v.text.size(), 1u);
  EXPECT_EQ(v.voice[0].label, "🔊 general");
  EXPECT_TRUE(v.voice[0].is_voice_channel);
  // Only the voice channel the user has joined gets the speaker mark. The others are padded with
  // spaces instead.
  EXPECT_EQ(v.voice[1].label, "   afk");
  EXPECT_EQ(v.text[0].label, "# chat");
  EXPECT_TRUE(v.text[0].selected);
  EXPECT_FALSE(v.admin);
  // The entries keep the order of the channel state, here id 3 before id 1, so they are not sorted
  // by id.
  const std::vector<MemberEntry> members{
      {.name = "anna", .user_id = 3, .speaking = true, .presence = Presence::Afk, .is_me = false},
      {.name = "me", .user_id = 1, .speaking = false, .presence = Presence::Dnd, .is_me = true}};
  EXPECT_EQ(v.members, members);
  EXPECT_EQ(member_label(members[0]), "anna");
  EXPECT_EQ(member_label(members[1]), "me (you)");
  EXPECT_TRUE(channel_list::member_has_menu(members[0]));
  EXPECT_FALSE(channel_list::member_has_menu(members[1]));
}

TEST(ChannelList, MemberLinesFollowTheMemberList) {
  AppFixture f;
  f.connect(1, {voice(0, "general")});
  f.feed({ev::JoinedVoice{0}, ev::ChannelState{0, {user(3, "anna", 0), user(4, "bo", 0)}}});
  MemberLines lines;  // kept across frames, as the window keeps it
  lines.update(f.app);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.entry(f.app, 1).name, "bo");
  // A new list of the same length, with a duplicate: the first record's presence counts.
  f.feed(ev::ChannelState{
      0, {user(5, "cleo", 0, Presence::Dnd), user(5, "cleo again", 0, Presence::Afk)}});
  // The count is 2 before and after, so an update that compared only sizes would leave "bo" at
  // index 1.
  lines.update(f.app);
  ASSERT_EQ(lines.size(), 2u);
  // The name belongs to the record at this index, but the presence is looked up by user id. That
  // is why row 1 shows its own name with the presence of row 0.
  EXPECT_EQ(lines.entry(f.app, 1).name, "cleo again");
  EXPECT_EQ(lines.entry(f.app, 1).presence, Presence::Dnd);
  // An announced presence wins over both records; speaking needs no new list.
  f.feed({ev::PresenceChanged{5, Presence::Online}, ev::Speaking{5, true}});
  lines.update(f.app);
  EXPECT_EQ(lines.entry(f.app, 0).presence, Presence::Online);
  EXPECT_TRUE(lines.entry(f.app, 1).speaking);
  // One departure removes both records of user 5, so the count drops from 2 to 0, not to 1.
  f.feed(ev::UserLeft{5, 0});
  lines.update(f.app);
  EXPECT_EQ(lines.size(), 0u);
  EXPECT_EQ(member_entries(f.app), std::vector<MemberEntry>{});
}

TEST(ChannelList, SelectionSubscribesATextChannelOnce) {
  AppFixture f;
  f.connect(1, {voice(0, "general"), text(1, "chat"), text(2, "more")});
  (void)f.commands();
  // Set by hand so that the next click has a draft and a reply target to clear. Both belong to the
  // channel being left.
  f.app.composer_text = "draft";
  f.app.reply_target = 4;
  channel_list::row_clicked(f.app, 0);  // a voice channel never subscribes
  EXPECT_EQ(f.app.selected_channel, 0);
  EXPECT_TRUE(f.app.composer_text.empty());
  EXPECT_FALSE(f.app.reply_target);
  channel_list::row_clicked(f.app, 1);
  f.app.composer_text = "kept";
  f.app.reply_target = 9;
  channel_list::row_clicked(f.app, 1);  // already selected: nothing changes
  EXPECT_EQ(f.app.composer_text, "kept");
  EXPECT_EQ(f.app.reply_target, 9u);
  channel_list::row_clicked(f.app, 2);
  channel_list::row_clicked(f.app, 1);  // subscribed already this connection
  // Five clicks on 0, 1, 1, 2, 1 leave two commands: the voice row sends none, and both later
  // clicks on 1 find it already subscribed.
  EXPECT_EQ(f.commands(),
            (std::vector<EngineCommand>{cmd::SubscribeChat{1}, cmd::SubscribeChat{2}}));
  EXPECT_EQ(f.app.subscribed, (std::set<std::uint8_t>{1, 2}));

  // The set of subscribed channels is valid for one connection only. If 1 stayed in it across this
  // pair of calls, the click below would send nothing and the chat would get no subscription.
  f.feed(ev::Disconnected{});
  f.connect(1, {text(1, "chat")});
  channel_list::row_clicked(f.app, 1);  // a new connection subscribes again
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::SubscribeChat{1}}));
}

TEST(ChannelList, DoubleClickJoinsAnotherVoiceChannel) {
  AppFixture f;
  f.connect(1, {voice(0, "general"), voice(2, "afk"), text(1, "chat")});
  f.feed(ev::JoinedVoice{0});
  (void)f.commands();
  // Row 0 is the voice channel already joined and row 1 is a text channel, so neither sends a
  // join. Row 2 sends one for each double click, because a request still unanswered does not block
  // the next.
  channel_list::row_double_clicked(f.app, 0);
  channel_list::row_double_clicked(f.app, 1);
  channel_list::row_double_clicked(f.app, 2);
  channel_list::row_double_clicked(f.app, 2);
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::JoinVoice{2}, cmd::JoinVoice{2}}));
  // Asking to join does not move the user. The field changes when the engine reports JoinedVoice,
  // and no such event is fed after the requests.
  EXPECT_EQ(f.app.voice_channel, 0);
}

TEST(ChannelList, DragAndDropSwapsAndSendsTheWholeOrder) {
  struct Case {
    const char* what;
    std::uint8_t dragged;
    std::optional<std::uint8_t> target;
    std::vector<std::uint8_t> order;  // empty: unchanged, nothing sent
  };
  // The two rows trade places and nothing between them shifts. From 0, 2, 5, dropping 0 onto 5
  // gives 5, 2, 0, whereas taking 0 out and inserting it at the end would give 2, 5, 0.
  const Case cases[] = {
      {"voice onto text", 0, 5, {5, 2, 0}},
      {"within a section", 0, 2, {2, 0, 5}},
      {"onto itself", 0, 0, {}},
      {"onto no row", 0, std::nullopt, {}},
      {"target gone", 0, 9, {}},
      {"dragged gone", 9, 0, {}},
  };
  for (const auto& c : cases) {
    // A fresh app for each case, since a successful drop changes the channel order that the next
    // case starts from.
    AppFixture f;
    f.connect(1, {voice(0, "general"), voice(2, "afk"), text(5, "chat")}, true);
    (void)f.commands();
    channel_list::drag_started(f.app, c.dragged);
    // Holds even for id 9, which is not in the list: starting a drag does not look the channel up,
    // the release does.
    EXPECT_EQ(f.app.drag, c.dragged);
    channel_list::drag_released(f.app, c.target);
    EXPECT_FALSE(f.app.drag) << c.what;
    std::vector<std::uint8_t> ids;
    for (const auto& ch : f.app.channels) ids.push_back(ch.id);
    if (c.order.empty()) {
      EXPECT_EQ(ids, (std::vector<std::uint8_t>{0, 2, 5})) << c.what;
      EXPECT_TRUE(f.commands().empty()) << c.what;
    } else {
      // No engine event is fed after the drop, so the new order is applied locally at once. The
      // command carries the ids of all channels, not just the two that moved.
      EXPECT_EQ(ids, c.order) << c.what;
      EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::ReorderChannels{c.order}}))
          << c.what;
      // Each channel stays in its own section.
      const auto v = channel_list::list_view(f.app);
      EXPECT_EQ(v.text.size(), 1u);
    }
  }
}

// The toolkit reports the release over the dragged row as a click on it: that release only ends
// the drag (no selection, the composer and the reply target stay).
TEST(ChannelList, TheReleaseThatEndsADragIsNoClick) {
  // 2 is the dragged row itself and 5 is a different one; a click on either must be swallowed
  // while the drag is on.
  for (const std::uint8_t released_on : {2, 5}) {
    AppFixture f;
    f.connect(1, {voice(0, "general"), voice(2, "afk"), text(5, "chat"), text(6, "off")}, true);
    channel_list::row_clicked(f.app, 6);
    // Must follow the click on 6, because selecting another channel clears both the text and the
    // target.
    f.app.composer_text = "draft";
    f.app.reply_target = 4;
    (void)f.commands();
    channel_list::drag_started(f.app, 2);
    // The click comes before drag_released, while the drag is still set, and that is what tells it
    // from a real one. With the two calls swapped it would select the row.
    channel_list::row_clicked(f.app, released_on);
    // Dropped onto itself, so no new order is sent either.
    channel_list::drag_released(f.app, 2);
    EXPECT_EQ(f.app.selected_channel, 6u) << int(released_on);
    EXPECT_EQ(f.app.composer_text, "draft");
    EXPECT_EQ(f.app.reply_target, 4u);
    EXPECT_TRUE(f.commands().empty());              // nothing subscribed, nothing reordered
    channel_list::row_clicked(f.app, released_on);  // the next click is one
    EXPECT_EQ(f.app.selected_channel, released_on);
  }
}

TEST(ChannelList, AdminControlsDoNothingForAMember) {
  AppFixture f;
  f.connect(1, {voice(0, "general"), text(5, "chat")});
  EXPECT_FALSE(channel_list::list_view(f.app).admin);
  // Each handler checks the rights itself, so the result does not depend on the window hiding its
  // buttons.
  channel_list::add_channel_clicked(f.app);
  channel_list::edit_clicked(f.app, f.app.channels[0]);
  channel_list::delete_clicked(f.app, f.app.channels[0]);
  channel_list::drag_started(f.app, 0);
  EXPECT_FALSE(f.app.channel_dialog);
  EXPECT_FALSE(f.app.delete_prompt);
  EXPECT_FALSE(f.app.drag);
  // A release without a started drag has nothing to move, so channel 0 stays first.
  channel_list::drag_released(f.app, 5);
  EXPECT_EQ(f.app.channels[0].id, 0);
}

TEST(ChannelList, AdminOpensDialogs) {
  AppFixture f;
  f.connect(1, {voice(0, "general"), text(5, "chat")}, true);
  EXPECT_TRUE(channel_list::list_view(f.app).admin);
  channel_list::add_channel_clicked(f.app);
  // A dialog with default values stands for a new channel; editing fills in the channel's id, name
  // and kind.
  EXPECT_EQ(f.app.channel_dialog, ChannelDialog{});
  channel_list::edit_clicked(f.app, f.app.channels[1]);  // replaces the open dialog
  // The name is the plain one, without the "# " that the list label adds. Both kinds start out
  // equal, and old_kind keeps the kind the channel had when the dialog opened.
  EXPECT_EQ(f.app.channel_dialog, (ChannelDialog{.name = "chat",
                                                 .old_kind = ChannelKind::Threaded,
                                                 .channel_id = 5,
                                                 .kind = ChannelKind::Threaded}));
  channel_list::delete_clicked(f.app, f.app.channels[0]);
  EXPECT_EQ(f.app.delete_prompt, (DeleteChannelPrompt{"general", 0}));
}

}  // namespace
}  // namespace vl::app
