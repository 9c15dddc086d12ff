/*
 * Feeds engine events into the app and checks the state, the status line and the saved settings
 * they leave behind. Events passed in one feed call are handled as one frame, which matters for
 * undelivered chat: its reports are gathered over the frame before the composer and the status
 * line are written. Order matters for voice too, as a ChannelState counts only after the
 * JoinedVoice of the same channel. Disconnected clears what belonged to the connection but keeps
 * the chats, while Connected starts afresh, keeping the selection, voice channel and subscriptions
 * that still fit the new channel list.
 */
#include "vl/app/events.hpp"

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "vl/app/channel_list.hpp"

namespace vl::app {
namespace {

namespace ev = engine::ev;
using protocol::Presence;
using test::AppFixture;
using test::message;
using test::text;
using test::user;
using test::voice;

// The fixed name and discriminator give the display name "me#0001". The role defaults to Member,
// so a reconnect built with this helper also shows an admin losing the admin flag.
ev::Connected connected(std::uint32_t me, std::vector<Channel> channels,
                        protocol::Role role = protocol::Role::Member) {
  return ev::Connected{
      .identity =
          protocol::Identity{.user_id = me, .name = "me", .discriminator = 1, .account_id = {}},
      .role = role,
      .channels = std::move(channels)};
}

TEST(Events, NothingWaitingChangesNothing) {
  AppFixture f;
  f.app.status = "kept";
  drain_engine_events(f.app);
  EXPECT_EQ(f.app.status, "kept");
  f.app.events = {};  // every sender gone
  drain_engine_events(f.app);
  EXPECT_EQ(f.app.status, "kept");
}

TEST(Events, StatusTexts) {
  struct Case {
    engine::EngineEvent event;
    std::optional<std::string> status;
  };
  // The discriminator is padded to four digits but never cut: 42 gives "#0042", 12345 stays whole.
  // A joined channel that is not in the list is named "?". The two connection failures clear the
  // line, because they are told in a notice instead.
  const std::vector<Case> cases = {
      {ev::Connecting{}, "connecting…"},
      {connected(5, {}), "connected as me#0001"},
      {ev::Connected{
           .identity = {.user_id = 1, .name = "username", .discriminator = 42, .account_id = {}},
           .role = {},
           .channels = {}},
       "connected as username#0042"},
      {ev::Connected{
           .identity = {.user_id = 1, .name = "n", .discriminator = 12345, .account_id = {}},
           .role = {},
           .channels = {}},
       "connected as n#12345"},
      {ev::JoinedVoice{7}, "joined ?"},
      {ev::PttKeyBound{"F1"}, "PTT bound to F1"},
      {ev::Reconnecting{3}, "reconnecting (attempt 3)…"},
      {ev::Reconnected{}, "reconnected"},
      {ev::Status{"join: broken pipe"}, "join: broken pipe"},
      {ev::ConnectFailed{engine::connect_error::Tls{"x"}}, std::nullopt},
      {ev::ConnectionLost{"gone"}, std::nullopt},
  };
  for (const auto& c : cases) {
    AppFixture f;
    // Starting from a text makes an expected nullopt mean that the event cleared the line, not
    // that nobody had written to it.
    f.app.status = "before";
    f.feed(c.event);
    EXPECT_EQ(f.app.status, c.status) << c.event.index();
  }
}

// Undelivered chat goes back into the empty composer of the channel in view, one body per line
// in the order sent; otherwise the status line names the first body that did not go back,
// cut after 60 characters (not bytes).
TEST(Events, UndeliveredChatComesBackToTheUser) {
  constexpr std::string_view kRestored =
      "Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld";
  // Nine of the sixty characters take two bytes, 69 bytes in all, so a limit counted in bytes
  // would already cut this text.
  const std::string sixty = "Grüße aus Köln: Übermorgen öffnen wir früher, äußerst pünktl";
  const std::string longer = sixty + "ich um acht Uhr";
  // An undelivered deletion has no body to give back. It carries the message id instead and only
  // adds its own words to the status line.
  const ev::ChatUndelivered kDelete{1, "", engine::ChatChange::Delete, 7};
  struct Case {
    const char* label;
    std::optional<std::uint8_t> selected;
    std::string composer;  // before
    std::vector<engine::EngineEvent> events;
    std::string composer_after;
    std::string status;
  };
  // A body goes back when its channel is selected and the composer was empty before the frame, so
  // all bodies of one frame are joined even though the first already fills the composer. As soon
  // as one body could not go back, the status names that one rather than saying the text was
  // restored, since it would otherwise be lost from view.
  const std::vector<Case> cases = {
      {"selected, empty",
       1,
       "",
       {ev::ChatUndelivered{1, "hallo"}},
       "hallo",
       std::string(kRestored)},
      {"selected, text typed",
       1,
       "schon neu",
       {ev::ChatUndelivered{1, "hallo"}},
       "schon neu",
       "Nachricht nicht zugestellt: hallo"},
      {"other channel",
       2,
       "",
       {ev::ChatUndelivered{1, "hallo"}},
       "",
       "Nachricht nicht zugestellt: hallo"},
      {"nothing selected",
       std::nullopt,
       "",
       {ev::ChatUndelivered{1, "hallo"}},
       "",
       "Nachricht nicht zugestellt: hallo"},
      {"sixty characters whole",
       2,
       "",
       {ev::ChatUndelivered{1, sixty}},
       "",
       "Nachricht nicht zugestellt: Grüße aus Köln: Übermorgen öffnen wir früher, äußerst "
       "pünktl"},
      {"longer body cut",
       2,
       "",
       {ev::ChatUndelivered{1, longer}},
       "",
       "Nachricht nicht zugestellt: Grüße aus Köln: Übermorgen öffnen wir früher, äußerst "
       "pünktl…"},
      {"several into the composer",
       1,
       "",
       {ev::ChatUndelivered{1, "eins"}, ev::ChatUndelivered{1, "zwei\ndrei"},
        ev::ChatUndelivered{1, "vier"}},
       "eins\nzwei\ndrei\nvier",
       std::string(kRestored)},
      {"several elsewhere: the first is named",
       1,
       "",
       {ev::ChatUndelivered{2, "erste"}, ev::ChatUndelivered{3, "zweite"}},
       "",
       "Nachricht nicht zugestellt: erste"},
      {"some back, one elsewhere",
       1,
       "",
       {ev::ChatUndelivered{1, "hier"}, ev::ChatUndelivered{2, "anderswo"},
        ev::ChatUndelivered{1, "auch hier"}},
       "hier\nauch hier",
       "Nachricht nicht zugestellt: anderswo"},
      {"delete", 1, "", {kDelete}, "", "Löschen nicht zugestellt"},
      // The message's line comes first, the delete's joins it.
      {"delete and a message",
       1,
       "",
       {kDelete, ev::ChatUndelivered{1, "hallo"}},
       "hallo",
       std::string(kRestored) + "; Löschen nicht zugestellt"},
      {"a message and a delete",
       1,
       "",
       {ev::ChatUndelivered{1, "hallo"}, kDelete},
       "hallo",
       std::string(kRestored) + "; Löschen nicht zugestellt"},
      // Reports of one frame come back together, in the order sent.
      {"two reports in one frame",
       1,
       "",
       {ev::ChatUndelivered{1, "früher"}, ev::Reconnecting{1}, ev::ChatUndelivered{1, "später"}},
       "früher\nspäter",
       std::string(kRestored)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppFixture f;
    f.connect(5, {text(1, "eins"), text(2, "zwei"), text(3, "drei")});
    f.app.selected_channel = c.selected;
    f.app.composer_text = c.composer;
    // The whole list goes in as one frame. Fed one by one, the second body of a case would find
    // the composer filled by the first and stay out.
    f.feed(c.events);
    EXPECT_EQ(f.app.composer_text, c.composer_after);
    EXPECT_EQ(f.app.status, c.status);
    EXPECT_TRUE(f.commands().empty());  // nothing is sent again
  }
}

// A later frame's report finds the text of the earlier one in the composer: that is the user's
// now, and the later body is named.
TEST(Events, AReportOfALaterFrameWaitsForTheComposer) {
  AppFixture f;
  f.connect(5, {text(1, "eins")});
  f.app.selected_channel = 1;
  f.feed(ev::ChatUndelivered{1, "früher"});
  // Reconnecting writes a status of its own in this frame; the line about the undelivered text
  // must be the one left standing.
  f.feed({ev::Reconnecting{1}, ev::ChatUndelivered{1, "später"}});
  EXPECT_EQ(f.app.composer_text, "früher");
  EXPECT_EQ(f.app.status, "Nachricht nicht zugestellt: später");
}

TEST(Events, ConnectionFlagsAndNotices) {
  AppFixture f;
  f.feed(ev::Connecting{});
  EXPECT_TRUE(f.app.connecting);
  f.feed(connected(5, {voice(0, "general")}));
  EXPECT_FALSE(f.app.connecting);
  EXPECT_TRUE(f.app.connected);
  EXPECT_EQ(f.app.my_user_id, 5u);
  EXPECT_EQ(f.app.display_name, "me#0001");

  f.app.connecting = true;  // ConnectionLost leaves it as it is
  f.feed(ev::ConnectionLost{"reset by peer"});
  EXPECT_FALSE(f.app.connected);
  EXPECT_TRUE(f.app.connecting);
  f.app.connecting = false;
  ASSERT_TRUE(f.app.notice);
  // The notice is opened by the event alone, with the title chosen by its kind. There is one
  // notice at a time, so the later failures in this test overwrite the title checked here.
  EXPECT_EQ(f.app.notice->title, "Verbindung verloren");
  EXPECT_EQ(f.app.channels.size(), 1u);  // the lists stay until Disconnected

  // The final failure replaces the connection-lost notice.
  f.feed(ev::ConnectFailed{engine::connect_error::Other{"Reconnect fehlgeschlagen"}});
  EXPECT_EQ(f.app.notice->title, "Verbindungsfehler");
  EXPECT_EQ(f.app.notice->details, "Reconnect fehlgeschlagen");

  f.feed(ev::HotkeyUnavailable{"F1", "BadAccess"});
  EXPECT_EQ(f.app.notice->title, "PTT-Hotkey nicht verfügbar");
}

// Nothing is sent while reconnecting: the packet rates are absent from the first attempt until
// the first rates after Reconnected.
TEST(Events, ReconnectingFlag) {
  const ev::PacketRates rates{101, 3};
  struct Case {
    const char* what;
    std::vector<engine::EngineEvent> events;
    bool reconnecting;
    bool rates_shown;
  };
  // Connected alone does not end the reconnecting state, although it comes from the new
  // connection; rates that arrive between it and Reconnected are still dropped. Besides
  // Reconnected, a final ConnectionLost or a Disconnected clears the flag, and the rates stay
  // absent then as well.
  const Case cases[] = {
      {"reconnecting", {ev::Reconnecting{1}}, true, false},
      {"a later attempt", {ev::Reconnecting{1}, ev::Reconnecting{2}}, true, false},
      {"rates while reconnecting", {ev::Reconnecting{1}, rates}, true, false},
      {"the new connection's Connected",
       {ev::Reconnecting{1}, connected(5, {}), rates},
       true,
       false},
      {"reconnected", {ev::Reconnecting{1}, connected(5, {}), ev::Reconnected{}}, false, false},
      {"rates after reconnected",
       {ev::Reconnecting{1}, connected(5, {}), ev::Reconnected{}, rates},
       false,
       true},
      {"lost for good", {ev::Reconnecting{5}, ev::ConnectionLost{"gone"}}, false, false},
      {"disconnect while reconnecting", {ev::Reconnecting{2}, ev::Disconnected{}}, false, false},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.connect(1, {voice(0, "general")});
    // Rates are on show before the case starts, so their absence afterwards proves that the events
    // removed them.
    f.feed(rates);
    f.feed(c.events);
    EXPECT_EQ(f.app.reconnecting, c.reconnecting) << c.what;
    EXPECT_EQ(f.app.rates.has_value(), c.rates_shown) << c.what;
  }
}

TEST(Events, VoiceMembersAndSpeaking) {
  AppFixture f;
  f.connect(1, {voice(0, "general"), voice(2, "other")});
  f.feed(ev::ChannelState{0, {user(3, "a", 0)}});  // not in a voice channel yet: ignored
  EXPECT_TRUE(f.app.voice_members.empty());
  f.feed(ev::JoinedVoice{0});
  EXPECT_EQ(f.app.status, "joined general");
  f.feed(ev::ChannelState{2, {user(3, "a", 2)}});  // another channel: ignored
  EXPECT_TRUE(f.app.voice_members.empty());
  // A ChannelState for the joined channel brings the member list; the UserJoined events that
  // follow add to its end.
  f.feed(ev::ChannelState{0, {user(1, "me", 0), user(3, "a", 0)}});
  f.feed(ev::UserJoined{user(4, "b", 0)});
  f.feed(ev::UserJoined{user(4, "changed", 0)});  // listed already: not taken over
  f.feed(ev::UserJoined{user(5, "c", 2)});        // other channel
  // Left are 1 and 3 from the state and 4 from the first join. The assertion stops the test here
  // if the count is wrong, because the next line indexes the third entry.
  ASSERT_EQ(f.app.voice_members.size(), 3u);
  EXPECT_EQ(f.app.voice_members[2].name, "b");

  // Speaking is kept apart from the member list: 9 is recorded although no such member is listed.
  // The end of speech for 8, who was not speaking, changes nothing.
  f.feed({ev::Speaking{3, true}, ev::Speaking{9, true}, ev::Speaking{8, false}});
  EXPECT_EQ(f.app.speaking, (std::unordered_set<std::uint32_t>{3, 9}));
  f.feed(ev::UserLeft{9, 0});  // not listed: members unchanged, speaking cleared anyway
  EXPECT_EQ(f.app.voice_members.size(), 3u);
  EXPECT_FALSE(f.app.speaking.contains(9));
  f.feed(ev::UserLeft{3, 77});  // the channel id is not looked at
  EXPECT_EQ(f.app.voice_members.size(), 2u);
  EXPECT_EQ(f.app.voice_members[0].id, 1u);
  EXPECT_EQ(f.app.voice_members[1].id, 4u);
  EXPECT_TRUE(f.app.speaking.empty());
}

TEST(Events, MirroredValues) {
  AppFixture f;
  const std::vector<DeviceEntry> inputs{{.name = "pulse", .is_default = true}};
  const std::vector<DeviceEntry> outputs{{.name = "jack"}};
  // Both presences are for user 4 and arrive in one frame; events are applied in order, so the
  // later Afk is the one that stays.
  f.feed({ev::DeviceLists{inputs, outputs}, ev::PacketRates{50, 49}, ev::HotkeyNotice{"wayland"},
          ev::PresenceChanged{4, Presence::Dnd}, ev::PresenceChanged{4, Presence::Afk},
          ev::EchoState{true}, ev::InputDeviceInUse{"pulse"}, ev::OutputDeviceInUse{"jack"}});
  EXPECT_EQ(f.app.input_devices, inputs);
  EXPECT_EQ(f.app.output_devices, outputs);
  // The first number is the one the bar shows after ↑, the second the one after ↓.
  EXPECT_EQ(f.app.rates, (std::pair<std::uint64_t, std::uint64_t>{50, 49}));
  EXPECT_EQ(f.app.hotkey_notice, "wayland");
  EXPECT_EQ(f.app.presences.at(4), Presence::Afk);
  EXPECT_TRUE(f.app.echo_on);
  EXPECT_EQ(f.app.input_in_use, "pulse");
  EXPECT_EQ(f.app.output_in_use, "jack");
}

TEST(Events, MicLevelIsSmoothed) {
  AppFixture f;
  // Each event moves the level 0.4 of the way from its old value to the new one, starting at 0.
  // With an input of 1 that gives 0.4, then 0.4 + 0.4 * 0.6 = 0.64, then 0.64 + 0.4 * 0.36 =
  // 0.784.
  const float expected[] = {0.4f, 0.64f, 0.784f};
  for (float want : expected) {
    f.feed(ev::MicLevel{1.0f});
    EXPECT_FLOAT_EQ(f.app.mic_level, want);
  }
}

// A settings file that failed to load is named in the status line until the first Connecting;
// the engine's PttKeyBound at start must not hide it.
TEST(Events, SettingsLoadFailureStaysInTheStatusUntilConnecting) {
  struct Case {
    std::optional<engine::ConfigLoadFailure> failure;
    std::optional<std::string> at_start;
    std::string after_bound;
  };
  // The last case is the counterpart: with nothing to report from loading, the bound key writes
  // its usual text at once.
  const std::vector<Case> cases = {
      {engine::ConfigLoadFailure::KeptAsBad,
       "settings unreadable; kept as config.toml.bad, defaults in use",
       "settings unreadable; kept as config.toml.bad, defaults in use"},
      {engine::ConfigLoadFailure::LeftUnchanged,
       "settings unreadable; defaults in use, file left unchanged",
       "settings unreadable; defaults in use, file left unchanged"},
      {std::nullopt, std::nullopt, "PTT bound to Backslash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_start.value_or("loaded"));
    AppFixture f({}, c.failure);
    EXPECT_EQ(f.app.status, c.at_start);
    f.feed(ev::PttKeyBound{"Backslash"});
    EXPECT_EQ(f.app.status, c.after_bound);
    f.feed(ev::Connecting{});
    EXPECT_EQ(f.app.status, "connecting…");
    // After Connecting the load failure no longer holds the line, so the same kind of event that
    // was kept out before now shows.
    f.feed(ev::PttKeyBound{"F1"});
    EXPECT_EQ(f.app.status, "PTT bound to F1");
  }
}

TEST(Events, PttKeyBoundSavesOnceAndEndsCapture) {
  AppFixture f;
  f.app.capturing_key = true;
  f.app.hotkey_notice = "x";
  f.feed(ev::PttKeyBound{"F1"});
  EXPECT_EQ(f.app.settings.ptt_key, "F1");
  EXPECT_FALSE(f.app.capturing_key);
  EXPECT_FALSE(f.app.hotkey_notice);
  // The new key is in the settings before they are saved, and the one event causes exactly one
  // save.
  ASSERT_EQ(f.saved.size(), 1u);
  EXPECT_EQ(f.saved[0].ptt_key, "F1");

  f.app.capturing_key = true;
  // A refused key ends the capture too, so the user is not left waiting for a key press. The old
  // key stays in the settings and nothing is written.
  f.feed(ev::HotkeyUnavailable{"F2", "refused"});
  EXPECT_FALSE(f.app.capturing_key);
  EXPECT_EQ(f.app.settings.ptt_key, "F1");
  EXPECT_EQ(f.saved.size(), 1u);
}

TEST(Events, ChatEvents) {
  AppFixture f;
  f.feed(ev::MessagePosted{message(5, std::nullopt, 9, 3)});  // no store yet: one is made
  ASSERT_TRUE(f.app.chats.contains(3));
  // The page comes newest first and is older than the stored message 5. It is merged into the
  // store by id, and its last field says whether still older messages can be fetched.
  f.feed(ev::MessageHistory{
      3, {message(2, std::nullopt, 9, 3), message(1, std::nullopt, 9, 3)}, true});
  EXPECT_EQ(f.app.chats.at(3).roots(), (ChannelChat::IdList{1, 2, 5}));
  EXPECT_TRUE(f.app.chats.at(3).has_more());
  // An empty page still counts: it takes back the offer to load more without touching the
  // messages.
  f.feed(ev::MessageHistory{3, {}, false});
  EXPECT_FALSE(f.app.chats.at(3).has_more());

  // The last three events have no target: 99 is not stored, and channels 4 and 8 have no store.
  // Unlike a posted message, an edit or deletion must not create one, nor may it reach message 5
  // of channel 3 just because the message id matches.
  f.feed({ev::MessageEdited{5, 3, "edited", 10}, ev::MessageDeleted{2, 3, 11},
          ev::MessageEdited{99, 3, "x", 1}, ev::MessageEdited{5, 4, "other channel", 1},
          ev::MessageDeleted{5, 8, 1}});
  const auto& messages = f.app.chats.at(3).messages();
  EXPECT_EQ(messages.at(5).body, "edited");
  EXPECT_EQ(messages.at(5).edited_at_ms, 10u);
  EXPECT_EQ(messages.at(2).body, "[deleted]");
  EXPECT_EQ(messages.at(2).deleted_at_ms, 11u);
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_FALSE(f.app.chats.contains(4));
  EXPECT_FALSE(f.app.chats.contains(8));
}

TEST(Events, ChannelListChanges) {
  AppFixture f;
  f.connect(1, {voice(1, "a"), text(2, "b"), voice(3, "c")});
  // Creating an id that is already listed is ignored. An edit replaces the entry where it stands,
  // its kind included, so 2 turns from text to voice at index 1. An edit of an unknown id adds
  // nothing.
  f.feed({ev::ChannelCreated{text(2, "dup")}, ev::ChannelCreated{text(4, "d")},
          ev::ChannelEdited{voice(2, "renamed")}, ev::ChannelEdited{voice(9, "unknown")}});
  ASSERT_EQ(f.app.channels.size(), 4u);
  EXPECT_EQ(f.app.channels[1], voice(2, "renamed"));
  EXPECT_EQ(f.app.channels[3], text(4, "d"));

  // The order names 2 twice and an unknown 7, and leaves out 1, 3 and 4. The repeat and the
  // unknown id are skipped, and the channels not named must survive behind the named one.
  f.feed(ev::ChannelsReordered{{2, 7, 2}});
  ASSERT_EQ(f.app.channels.size(), 4u);
  EXPECT_EQ(f.app.channels[0].id, 2);
  std::vector<std::uint8_t> rest{f.app.channels[1].id, f.app.channels[2].id, f.app.channels[3].id};
  // Only the survival of the unnamed channels is checked, not their order, hence the sort.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::uint8_t>{1, 3, 4}));
}

TEST(Events, ChannelDeletedClearsWhatBelongsToIt) {
  AppFixture f;
  f.connect(1, {voice(3, "v"), text(4, "t")}, true);
  f.feed({ev::JoinedVoice{3}, ev::ChannelState{3, {user(1, "me", 3)}},
          ev::MessagePosted{message(1, std::nullopt, 9, 4)}});
  // Clicking a text channel selects it and subscribes to it, which gives the deletion of 4 further
  // down something to undo.
  channel_list::row_clicked(f.app, 4);
  f.app.reply_target = 1;
  f.app.composer_text = "draft";
  // The prompt and the dialog are about different channels on purpose, so each deletion can be
  // seen closing only the one that names its channel.
  f.app.delete_prompt = DeleteChannelPrompt{"v", 3};
  f.app.channel_dialog = ChannelDialog{.name = "t",
                                       .old_kind = ChannelKind::Threaded,
                                       .channel_id = 4,
                                       .kind = ChannelKind::Threaded};

  f.feed(ev::ChannelDeleted{3});  // the voice channel: its prompt closes, the edit of 4 stays
  EXPECT_FALSE(f.app.voice_channel);
  EXPECT_TRUE(f.app.voice_members.empty());
  EXPECT_FALSE(f.app.delete_prompt);
  EXPECT_TRUE(f.app.channel_dialog);
  EXPECT_EQ(f.app.selected_channel, 4);

  f.feed(ev::ChannelDeleted{4});
  EXPECT_TRUE(f.app.channels.empty());
  EXPECT_FALSE(f.app.chats.contains(4));
  EXPECT_FALSE(f.app.subscribed.contains(4));
  EXPECT_FALSE(f.app.selected_channel);
  EXPECT_FALSE(f.app.reply_target);
  // The draft and the reply target go along with the selected channel, so they cannot end up in
  // another one.
  EXPECT_TRUE(f.app.composer_text.empty());
  EXPECT_FALSE(f.app.channel_dialog);

  // A create dialog belongs to no channel.
  f.app.channel_dialog = ChannelDialog{};
  // 0 is a usable channel id in these tests, so a dialog that names no channel must not be
  // mistaken for an edit of channel 0.
  f.feed(ev::ChannelDeleted{0});
  EXPECT_TRUE(f.app.channel_dialog);
}

TEST(Events, DisconnectedKeepsWhatOutlivesTheConnection) {
  AppFixture f;
  f.connect(1, {voice(0, "general"), text(1, "chat")}, true);
  // JoinedVoice has to come before the ChannelState, or the member list would be empty from the
  // start and the check after the disconnect would prove nothing.
  f.feed({ev::JoinedVoice{0}, ev::ChannelState{0, {user(1, "me", 0)}}, ev::Speaking{1, true},
          ev::PresenceChanged{1, Presence::Afk}, ev::PacketRates{1, 2}, ev::EchoState{true},
          ev::MessagePosted{message(1)}});
  channel_list::row_clicked(f.app, 1);
  f.app.composer_text = "draft";
  f.app.reply_target = 1;
  f.app.notice = connection_lost_notice("x");
  f.app.channel_dialog = ChannelDialog{};
  f.app.delete_prompt = DeleteChannelPrompt{"chat", 1};

  f.feed(ev::Disconnected{});
  EXPECT_FALSE(f.app.connected);
  EXPECT_FALSE(f.app.my_user_id);
  EXPECT_TRUE(f.app.channels.empty());
  EXPECT_FALSE(f.app.voice_channel);
  EXPECT_TRUE(f.app.voice_members.empty());
  EXPECT_TRUE(f.app.speaking.empty());
  EXPECT_TRUE(f.app.presences.empty());
  EXPECT_TRUE(f.app.display_name.empty());
  EXPECT_FALSE(f.app.is_admin);
  EXPECT_FALSE(f.app.selected_channel);
  EXPECT_TRUE(f.app.subscribed.empty());
  EXPECT_FALSE(f.app.channel_dialog);
  EXPECT_FALSE(f.app.delete_prompt);
  // Kept.
  EXPECT_TRUE(f.app.chats.contains(1));
  // The notice tells why the connection ended, so it has to outlast the Disconnected that follows
  // such a loss.
  EXPECT_TRUE(f.app.notice);
  EXPECT_FALSE(f.app.rates);  // the offline page shows no traffic that has stopped
  EXPECT_TRUE(f.app.echo_on);
  // The composer's text waits for the next connection, named where "joined general" stood
  // (which spoke of the connection that ended); the reply target was that connection's.
  EXPECT_EQ(f.app.composer_text, "");
  EXPECT_FALSE(f.app.reply_target);
  EXPECT_EQ(f.app.status, "Entwurf: draft");
}

// An automatic reconnect reports Connected again with the new connection's identity and list.
TEST(Events, ConnectedStartsTheStateOfANewConnection) {
  AppFixture f;
  f.connect(1, {voice(0, "general"), text(1, "chat"), text(2, "old"), voice(3, "afk")}, true);
  f.feed({ev::JoinedVoice{0}, ev::ChannelState{0, {user(1, "me", 0), user(2, "x", 0)}},
          ev::Speaking{2, true}, ev::PresenceChanged{2, Presence::Dnd},
          ev::MessagePosted{message(7, std::nullopt, 1, 1)}});
  // Both clicks subscribe and the last one decides the selection, so 1 and 2 are subscribed and 1
  // is in view. This lets the new list drop a subscription without touching the selected channel.
  channel_list::row_clicked(f.app, 2);
  channel_list::row_clicked(f.app, 1);
  f.app.reply_target = 7;
  f.app.composer_text = "draft";
  f.app.user_volume[2] = 1.5f;
  f.app.user_muted[2] = true;
  f.app.channel_dialog = ChannelDialog{};
  f.app.delete_prompt = DeleteChannelPrompt{"old", 2};
  ASSERT_EQ(f.app.subscribed, (std::set<std::uint8_t>{1, 2}));
  (void)f.commands();

  // Channel 2 is gone, 3 changed its kind; the new id is 40.
  f.feed(
      {connected(40, {voice(0, "general"), text(1, "chat"), text(3, "afk")}), ev::Reconnected{}});
  EXPECT_EQ(f.app.my_user_id, 40u);
  EXPECT_FALSE(f.app.is_admin);
  EXPECT_EQ(f.app.channels.size(), 3u);
  // The chats that a Disconnected keeps are dropped here; the history sent after the
  // re-subscription fills them again.
  EXPECT_TRUE(f.app.chats.empty());
  EXPECT_TRUE(f.app.voice_members.empty());
  EXPECT_TRUE(f.app.speaking.empty());
  EXPECT_TRUE(f.app.presences.empty());
  // These maps are keyed by user ids, which change with the connection: the own id goes from 1 to
  // 40. An old entry for 2 could otherwise turn down or mute somebody else.
  EXPECT_TRUE(f.app.user_volume.empty());
  EXPECT_TRUE(f.app.user_muted.empty());
  EXPECT_FALSE(f.app.reply_target);
  EXPECT_FALSE(f.app.channel_dialog);
  EXPECT_FALSE(f.app.delete_prompt);
  // Channel 1 is still a text channel and 0 still a voice channel in the new list, so both stay
  // chosen. The draft stays with the selection, while the subscription to the vanished 2 is
  // dropped.
  EXPECT_EQ(f.app.selected_channel, 1);
  EXPECT_EQ(f.app.voice_channel, 0);
  EXPECT_EQ(f.app.subscribed, (std::set<std::uint8_t>{1}));
  EXPECT_EQ(f.app.composer_text, "draft");
  EXPECT_EQ(f.app.status, "reconnected");
  EXPECT_TRUE(f.commands().empty());  // the engine's rejoin and re-subscription refill the view

  // What the rejoin and the re-subscription bring fills the view again, marked with the new id.
  f.feed({ev::ChannelState{0, {user(40, "me", 0)}},
          ev::MessageHistory{
              1, {message(7, std::nullopt, 1, 1), message(8, std::nullopt, 40, 1)}, false}});
  EXPECT_EQ(f.app.voice_members.size(), 1u);
  EXPECT_EQ(f.app.chats.at(1).roots(), (ChannelChat::IdList{7, 8}));

  // A voice channel whose kind changed is left, and so is a selection that is gone.
  AppFixture g;
  // Here neither choice survives: 3 comes back as a text channel, so it can no longer be the voice
  // channel, and 2 is missing from the new list.
  g.connect(1, {voice(3, "afk"), text(2, "old")});
  g.feed(ev::JoinedVoice{3});
  channel_list::row_clicked(g.app, 2);
  g.connect(2, {text(3, "afk")});
  EXPECT_FALSE(g.app.voice_channel);
  EXPECT_FALSE(g.app.selected_channel);
  EXPECT_TRUE(g.app.subscribed.empty());
}

TEST(Events, ReorderWithDuplicateNamesKeepsTheLaterEntry) {
  // The two entries share the id 1 and differ only in name. Reordering leaves one entry per id, so
  // the list shrinks from three to two and "second" replaces "first".
  std::vector<Channel> channels{voice(1, "first"), voice(1, "second"), voice(2, "x")};
  reorder_channels(channels, {1, 2});
  EXPECT_EQ(channels, (std::vector<Channel>{voice(1, "second"), voice(2, "x")}));
}

}  // namespace
}  // namespace vl::app
