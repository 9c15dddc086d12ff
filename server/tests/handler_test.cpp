/*
 * Checks how the server's message handler answers client requests, by calling
 * handle_client_message directly with a fixed time and no network. An answer reaches a client in
 * two ways, and the tests keep them apart: the direct reply is the return value, while broadcasts
 * land in the sessions' outgoing queues, which are drained afterwards. Most rules are rows of one
 * table, run by a single loop that builds fresh state for each row. The later tests cover what a
 * row can't express: removal order, replies that must fit in one frame, failing storage with its
 * log output, and the mapping from storage errors to replies.
 */
#include "vl/server/handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/messages.hpp"
#include "support/state_fixture.hpp"
#include "support/storage_db.hpp"
#include "vl/protocol/codec.hpp"
#include "vl/protocol/format.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/runtime/log.hpp"

namespace vl::server {
namespace {

namespace proto = vl::protocol;
namespace sm = vl::protocol::server;
namespace cm = vl::protocol::client;
using proto::ChannelKind;
using proto::ErrorCode;
using proto::Role;
using Msgs = std::vector<proto::ServerMessage>;
using test::StateFixture;

// Passed to the handler as the current time, so posted, edited and deleted messages can be
// compared with exact timestamps.
constexpr std::uint64_t kNow = 1'700'000'000'123;

// Returns the variant type rather than sm::Error, so the result can be compared directly with a
// reply or put in a list of expected messages.
proto::ServerMessage err(ErrorCode code, std::string text) {
  return sm::Error{code, std::move(text)};
}

// Snapshot order is unspecified: compare user lists by id.
proto::ServerMessage normalized(proto::ServerMessage m) {
  // Only a ChannelState carries a user list to sort; other messages pass through unchanged. The
  // parameter is taken by value, so the caller's message keeps its order.
  if (auto* cs = std::get_if<sm::ChannelState>(&m)) {
    std::sort(cs->users.begin(), cs->users.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  return m;
}

// Expected entry for a session that is online in a channel. The fixed fields have to match what
// the fixture gives its sessions, because the messages are compared whole.
proto::UserInfo info(std::uint32_t id, const char* name, std::uint8_t channel) {
  return proto::UserInfo{id, name, 1, channel, proto::Presence::Online, std::nullopt};
}

// Three sessions: A (id 1, the sender), B (id 2) and C (id 3).
struct World {
  StateFixture f;
  SessionPtr a, b, c;
  World(bool storage, Role role, std::optional<std::uint8_t> a_ch, std::optional<std::uint8_t> b_ch,
        std::optional<std::uint8_t> c_ch)
      : f(storage) {
    // The order of these calls matters: ids are handed out as 1, 2, 3, and the table's expected
    // messages name the sessions by those numbers. Only A's role varies, since A is the one that
    // sends the request.
    a = f.add("A", role, a_ch, 0xA);
    b = f.add("B", Role::Member, b_ch, 0xB);
    c = f.add("C", Role::Member, c_ch, 0xC);
  }
};

// One row of the rule table. An omitted field means "nothing expected" or "nothing special": no
// reply, empty queues, a plain member, storage present, nobody in a channel. Rows use designated
// initializers, which C++ requires in declaration order, so moving a field here breaks rows that
// name it.
struct Case {
  std::string name;
  proto::ClientMessage msg;
  std::optional<proto::ServerMessage> reply{};
  Msgs to_a{}, to_b{}, to_c{};
  Role role = Role::Member;
  bool storage = true;
  std::optional<std::uint8_t> a_ch{}, b_ch{}, c_ch{};
  // Runs before the request. The default is an empty lambda because calling an empty std::function
  // would throw.
  std::function<void(World&)> setup = [](World&) {};
  // Runs after the request but before the queues are drained, so whatever it broadcasts also shows
  // up in to_a, to_b and to_c.
  std::function<void(World&)> check = [](World&) {};
};

// A body exactly at the size limit and one a single byte over it, to pin both sides of the
// boundary.
const std::string kBody4096(4096, 'x');
const std::string kBody4097(4097, 'x');

// Expected form of a message in channel 1 that answers no other. The time defaults to kNow because
// messages posted through the handler carry the time passed to it; the message from b_posted needs
// its own time, 500.
proto::ChatMessage stored(std::uint64_t id, std::uint32_t user, const char* user_name,
                          std::string body, std::uint64_t at = kNow) {
  return proto::ChatMessage{
      id, 1, std::nullopt, user, user_name, std::move(body), at, std::nullopt, std::nullopt};
}

// B posts message 1 in channel 1 and B subscribes to it.
void b_posted(World& w) {
  // Written straight to storage, so nothing is broadcast and B's queue stays empty. The time 500
  // differs from kNow, which lets a case tell this message from one posted by the handler.
  // ASSERT_TRUE returns only from this helper; the calling test would carry on after a failure.
  ASSERT_TRUE(w.f.storage->post_message(1, std::nullopt, 2, "B", "hi", 4096, 500).has_value());
  w.b->subscribe_chat(1);
}

// Builds the rows afresh on each call. The expectations lean on the seeded channels: 0 is a voice
// channel, 1 is threaded, and the next one created gets id 2.
std::vector<Case> cases() {
  const auto none = std::nullopt;
  std::vector<Case> v;
  v.push_back({.name = "second Hello",
               .msg = cm::Hello{},
               .reply = err(ErrorCode::ProtocolError, "duplicate Hello")});
  v.push_back({.name = "join unknown channel",
               .msg = cm::JoinChannel{9},
               .reply = err(ErrorCode::UnknownChannel, "no channel with id 9")});
  // A leaves 0 and enters 1, so B hears only the departure and C only the arrival. A hears
  // neither; its view comes from the reply, whose user list already includes A itself.
  v.push_back({.name = "join 0 to 1",
               .msg = cm::JoinChannel{1},
               .reply = sm::ChannelState{1, {info(1, "A", 1), info(3, "C", 1)}},
               .to_b = {sm::UserLeft{1, 0}},
               .to_c = {sm::UserJoined{info(1, "A", 1)}},
               .a_ch = 0,
               .b_ch = 0,
               .c_ch = 1});
  v.push_back({.name = "rejoin same channel announces again, no UserLeft",
               .msg = cm::JoinChannel{0},
               .reply = sm::ChannelState{0, {info(1, "A", 0), info(2, "B", 0)}},
               .to_b = {sm::UserJoined{info(1, "A", 0)}},
               .a_ch = 0,
               .b_ch = 0});
  v.push_back({.name = "ping", .msg = cm::Ping{77}, .reply = sm::Pong{77}});
  // C sits in another channel and must hear nothing. The mark replaces the channel number in A's
  // session, so later code can tell a departing session from one that is in a channel.
  v.push_back({.name = "goodbye tells the channel once and sets the leaving mark",
               .msg = cm::Goodbye{},
               .reply = none,
               .to_b = {sm::UserLeft{1, 0}},
               .a_ch = 0,
               .b_ch = 0,
               .c_ch = 1,
               .check = [](World& w) { EXPECT_EQ(w.a->voice_channel(), kLeavingMark); }});
  v.push_back({.name = "set echo", .msg = cm::SetEcho{true}, .reply = none, .check = [](World& w) {
                 EXPECT_TRUE(w.a->echo());
               }});
  // A's own queue stays empty: the sender isn't told about its own change.
  v.push_back({.name = "presence in a channel",
               .msg = cm::SetPresence{proto::Presence::Dnd},
               .reply = none,
               .to_b = {sm::PresenceChanged{1, proto::Presence::Dnd}},
               .a_ch = 0,
               .b_ch = 0,
               .check = [](World& w) { EXPECT_EQ(w.a->presence(), proto::Presence::Dnd); }});
  // B is in channel 0 here, which shows that the change isn't sent to everyone when the sender has
  // no channel.
  v.push_back({.name = "presence in no channel is silent",
               .msg = cm::SetPresence{proto::Presence::Afk},
               .reply = none,
               .b_ch = 0});
  v.push_back({.name = "subscribe to a voice channel",
               .msg = cm::SubscribeChat{0},
               .reply = err(ErrorCode::ProtocolError, "channel 0 is not a threaded channel")});
  v.push_back({.name = "subscribe to an unknown channel",
               .msg = cm::SubscribeChat{5},
               .reply = err(ErrorCode::UnknownChannel, "no channel with id 5")});
  // One request does two things: it records the subscription and returns the latest history. The
  // final false says there are no older messages to fetch.
  v.push_back({.name = "subscribe",
               .msg = cm::SubscribeChat{1},
               .reply = sm::MessageHistory{1, {stored(1, 2, "B", "hi", 500)}, false},
               .setup = b_posted,
               .check = [](World& w) { EXPECT_TRUE(w.a->is_subscribed(1)); }});
  // Channel 200 doesn't exist and A never subscribed to it, yet there is no error: unsubscribing
  // is harmless to repeat.
  v.push_back({.name = "unsubscribe anything", .msg = cm::UnsubscribeChat{200}, .reply = none});
  // The setup already stored message 1, so the new one gets id 2. The author gets its own post
  // through the broadcast, not as a reply, and only because the setup subscribed it. C has no
  // subscription and gets nothing.
  v.push_back({.name = "post 4096 bytes reaches subscribers, author included",
               .msg = cm::PostMessage{1, std::nullopt, kBody4096},
               .reply = none,
               .to_a = {sm::MessagePosted{stored(2, 1, "A", kBody4096)}},
               .to_b = {sm::MessagePosted{stored(2, 1, "A", kBody4096)}},
               .setup = [](World& w) {
                 b_posted(w);
                 w.a->subscribe_chat(1);
               }});
  v.push_back({.name = "post 4097 bytes",
               .msg = cm::PostMessage{1, std::nullopt, kBody4097},
               .reply = err(ErrorCode::ProtocolError, "body exceeds 4096 bytes")});
  // A body of nothing but spaces, tabs and newlines counts as empty.
  v.push_back({.name = "post blanks",
               .msg = cm::PostMessage{1, std::nullopt, " \t\n "},
               .reply = err(ErrorCode::ProtocolError, "body must not be empty")});
  v.push_back({.name = "post to a voice channel",
               .msg = cm::PostMessage{0, std::nullopt, "hi"},
               .reply = err(ErrorCode::ProtocolError, "channel 0 is not a threaded channel")});
  v.push_back({.name = "post reply to unknown parent",
               .msg = cm::PostMessage{1, 42, "hi"},
               .reply = err(ErrorCode::ProtocolError, "message 42 not found")});
  // A isn't subscribed to channel 1 here, so reading history needs no subscription.
  v.push_back({.name = "fetch history",
               .msg = cm::FetchHistory{1, std::nullopt, 10},
               .reply = sm::MessageHistory{1, {stored(1, 2, "B", "hi", 500)}, false},
               .setup = b_posted});
  v.push_back({.name = "member edits another's message",
               .msg = cm::EditMessage{1, "new"},
               .reply = err(ErrorCode::NotAuthenticated, "not allowed to edit/delete this message"),
               .setup = b_posted});
  // A gets neither a reply nor the broadcast, since it isn't subscribed; B hears of the edit
  // because b_posted subscribed it. The edit time is the handler's time, not the 500 of the
  // original post.
  v.push_back({.name = "admin edits another's message",
               .msg = cm::EditMessage{1, "new"},
               .reply = none,
               .to_b = {sm::MessageEdited{1, 1, "new", kNow}},
               .role = Role::Admin,
               .setup = b_posted});
  // A plain member gets "not found" rather than "not allowed" for a missing message, so the lookup
  // result takes precedence over the permission answer.
  v.push_back({.name = "edit unknown message",
               .msg = cm::EditMessage{99, "new"},
               .reply = err(ErrorCode::ProtocolError, "message 99 not found")});
  v.push_back({.name = "admin deletes",
               .msg = cm::DeleteMessage{1},
               .reply = none,
               .to_b = {sm::MessageDeleted{1, 1, kNow}},
               .role = Role::Admin,
               .setup = b_posted});
  v.push_back({.name = "member deletes another's",
               .msg = cm::DeleteMessage{1},
               .reply = err(ErrorCode::NotAuthenticated, "not allowed to edit/delete this message"),
               .setup = b_posted});
  // Channel administration.
  v.push_back({.name = "member creates channel",
               .msg = cm::CreateChannel{"x", ChannelKind::Voice},
               .reply = err(ErrorCode::NotAuthenticated, "admin role required"),
               .check = [](World& w) { EXPECT_EQ(w.f.storage->list_channels()->size(), 2u); }});
  {
    // Channel events go to all three sessions, whatever channel they are in, and the admin learns
    // the new id 2 from the broadcast, as it gets no reply.
    const proto::ServerMessage created = sm::ChannelCreated{{2, "x", ChannelKind::Threaded}};
    v.push_back({.name = "admin creates channel, trimmed",
                 .msg = cm::CreateChannel{"  x ", ChannelKind::Threaded},
                 .reply = none,
                 .to_a = {created},
                 .to_b = {created},
                 .to_c = {created},
                 .role = Role::Admin,
                 .check = [](World& w) { EXPECT_EQ(w.f.state->channel_list().size(), 3u); }});
    const proto::ServerMessage cut =
        sm::ChannelCreated{{2, std::string(64, 'n'), ChannelKind::Voice}};
    v.push_back({.name = "long channel name is cut to 64 characters",
                 .msg = cm::CreateChannel{std::string(10000, 'n'), ChannelKind::Voice},
                 .reply = none,
                 .to_a = {cut},
                 .to_b = {cut},
                 .to_c = {cut},
                 .role = Role::Admin});
  }
  // The name is trimmed before it is tested, so three spaces become an empty name and are refused.
  v.push_back({.name = "create blank channel",
               .msg = cm::CreateChannel{"   ", ChannelKind::Voice},
               .reply = err(ErrorCode::ProtocolError, "channel name must not be empty"),
               .role = Role::Admin});
  {
    // Changes the voice channel 0 into a threaded one while B is in it. B is not moved out and
    // gets no UserLeft, only the edit.
    const proto::ServerMessage edited = sm::ChannelEdited{{0, "lobby", ChannelKind::Threaded}};
    v.push_back({.name = "edit channel",
                 .msg = cm::EditChannel{0, "lobby", ChannelKind::Threaded},
                 .reply = none,
                 .to_a = {edited},
                 .to_b = {edited},
                 .to_c = {edited},
                 .role = Role::Admin,
                 .b_ch = 0,
                 .check = [](World& w) {
                   EXPECT_EQ(w.b->voice_channel(), 0);
                   EXPECT_EQ(w.f.state->find_channel(0)->name, "lobby");
                 }});
  }
  v.push_back({.name = "edit unknown channel",
               .msg = cm::EditChannel{9, "x", ChannelKind::Voice},
               .reply = err(ErrorCode::UnknownChannel, "channel 9 not found"),
               .role = Role::Admin});
  v.push_back({.name = "delete unknown channel",
               .msg = cm::DeleteChannel{9},
               .reply = err(ErrorCode::UnknownChannel, "channel 9 not found"),
               .role = Role::Admin});
  {
    // The list is passed on exactly as sent: the unknown id 9 and the second 1 are neither
    // rejected nor removed, so receivers have to cope with both.
    const proto::ServerMessage reordered = sm::ChannelsReordered{{1, 9, 1}};
    v.push_back({.name = "reorder with unknown and repeated ids",
                 .msg = cm::ReorderChannels{{1, 9, 1}},
                 .reply = none,
                 .to_a = {reordered},
                 .to_b = {reordered},
                 .to_c = {reordered},
                 .role = Role::Admin});
  }
  // Kick and ban.
  v.push_back({.name = "member kicks",
               .msg = cm::Kick{2},
               .reply = err(ErrorCode::NotAuthenticated, "admin role required")});
  v.push_back({.name = "kick self",
               .msg = cm::Kick{1},
               .reply = err(ErrorCode::ProtocolError, "cannot kick yourself"),
               .role = Role::Admin});
  // Differs from a ban on an unknown id, which is answered with an error.
  v.push_back(
      {.name = "kick unknown is silent", .msg = cm::Kick{77}, .reply = none, .role = Role::Admin});
  // B gets the error first and Kicked after it, and the lists are compared in order. C shares
  // channel 0 with B and so sees UserLeft; A is in no channel and doesn't. The Pong{1} entries
  // come from the broadcast in the check.
  v.push_back(
      {.name = "kick leaves the state at once",
       .msg = cm::Kick{2},
       .reply = none,
       .to_a = {sm::Pong{1}},
       .to_b = {err(ErrorCode::NotAuthenticated, "kicked by admin"), sm::Kicked{"kicked by admin"}},
       .to_c = {sm::UserLeft{2, 0}, sm::Pong{1}},
       .role = Role::Admin,
       .b_ch = 0,
       .c_ch = 0,
       .check = [](World& w) {
         EXPECT_EQ(w.f.state->session_by_id(2), nullptr);
         // The voice token must stop resolving too, or the kicked session could still be found by
         // that route. w.b itself stays valid because World holds its own shared reference.
         EXPECT_EQ(w.f.state->session_by_voice_token(w.b->voice_token), nullptr);
         // The queue is asked to end, yet the messages already in it can still be read when the
         // loop drains it.
         EXPECT_TRUE(w.b->outgoing->end_requested());
         // Later broadcasts no longer reach it (the Pong goes to A and C only).
         broadcast_all(*w.f.state, sm::Pong{1});
       }});
  v.push_back({.name = "ban self",
               .msg = cm::Ban{1},
               .reply = err(ErrorCode::ProtocolError, "cannot ban yourself"),
               .role = Role::Admin});
  v.push_back({.name = "ban unknown",
               .msg = cm::Ban{77},
               .reply = err(ErrorCode::ProtocolError, "user 77 not connected"),
               .role = Role::Admin});
  // B gets only Kicked, without the error message that a kick puts before it.
  v.push_back({.name = "ban records the token and kicks",
               .msg = cm::Ban{2},
               .reply = none,
               .to_b = {sm::Kicked{"banned by admin"}},
               .role = Role::Admin,
               .check = [](World& w) {
                 EXPECT_TRUE(*w.f.storage->is_banned(w.b->client_token));
                 // C's token must stay unbanned, which shows that the ban hits one token and not
                 // all the sessions.
                 EXPECT_FALSE(*w.f.storage->is_banned(w.c->client_token));
                 EXPECT_EQ(w.f.state->session_by_id(2), nullptr);
               }});
  // Without storage.
  const auto no_storage = err(ErrorCode::ProtocolError, "server has no chat storage configured");
  // The role is Admin so that the channel requests get past the role check and reach the storage
  // check. Each message is formatted into the row name, so that a failure tells which request it
  // was.
  for (const proto::ClientMessage& m : std::vector<proto::ClientMessage>{
           cm::SubscribeChat{1}, cm::PostMessage{1, std::nullopt, "hi"},
           cm::FetchHistory{1, std::nullopt, 5}, cm::EditMessage{1, "x"}, cm::DeleteMessage{1},
           cm::CreateChannel{"x", ChannelKind::Voice}, cm::EditChannel{0, "x", ChannelKind::Voice},
           cm::DeleteChannel{0}, cm::ReorderChannels{{0}}}) {
    v.push_back({.name = fmt::format("no storage: {}", m),
                 .msg = m,
                 .reply = no_storage,
                 .role = Role::Admin,
                 .storage = false});
  }
  // The role is left at Member, so both refusals would apply; the expected answer shows that the
  // role is checked before storage.
  v.push_back({.name = "no storage: admin check first",
               .msg = cm::DeleteChannel{0},
               .reply = err(ErrorCode::NotAuthenticated, "admin role required"),
               .storage = false});
  // With nowhere to record the ban, the target is still disconnected and the admin sees no error.
  v.push_back({.name = "no storage: ban only kicks",
               .msg = cm::Ban{2},
               .reply = none,
               .to_b = {sm::Kicked{"banned by admin"}},
               .role = Role::Admin,
               .storage = false});
  return v;
}

TEST(Handler, EveryRule) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new world for each row keeps ids, subscriptions and stored messages from leaking into the
    // next one.
    World w(c.storage, c.role, c.a_ch, c.b_ch, c.c_ch);
    c.setup(w);
    auto reply = handle_client_message(*w.f.state, *w.a, c.msg, kNow);
    if (c.reply) {
      // ASSERT rather than EXPECT because the next line dereferences the reply. It ends the whole
      // test, so later rows don't run after this failure.
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(normalized(*reply), normalized(*c.reply));
    } else {
      // The dereference is evaluated only when the expectation fails, which is exactly when a
      // reply exists.
      EXPECT_FALSE(reply.has_value()) << fmt::format("{}", *reply);
    }
    c.check(w);
    // Whole queues are compared, so an extra, missing or reordered message fails the row, and a
    // row that lists nothing demands silence.
    EXPECT_EQ(w.f.take(w.a), c.to_a);
    EXPECT_EQ(w.f.take(w.b), c.to_b);
    EXPECT_EQ(w.f.take(w.c), c.to_c);
  }
}

TEST(Handler, DeleteChannelTakesMembersOutOneByOne) {
  World w(true, Role::Admin, 0, 0, 0);
  ASSERT_FALSE(handle_client_message(*w.f.state, *w.a, cm::DeleteChannel{0}, kNow));
  std::vector<std::size_t> left_counts;
  for (const auto& s : {w.a, w.b, w.c}) {
    EXPECT_EQ(s->voice_channel(), std::nullopt);
    auto got = w.f.take(s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), proto::ServerMessage(sm::ChannelDeleted{0}));
    // Counts the departures this member saw before it was taken out itself.
    left_counts.push_back(std::count_if(got.begin(), got.end(), [](const auto& m) {
      return std::holds_alternative<sm::UserLeft>(m);
    }));
  }
  // Which member goes first is not fixed, so only the sorted counts are compared. The first one
  // out sees 0 departures, the second 1 and the last 2; removing all three before telling anyone
  // would give 0, 0, 0.
  std::sort(left_counts.begin(), left_counts.end());
  EXPECT_EQ(left_counts, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_FALSE(w.f.state->find_channel(0));
}

TEST(Handler, DeletingAThreadedChannelDropsSubscriptions) {
  World w(true, Role::Admin, std::nullopt, std::nullopt, std::nullopt);
  w.b->subscribe_chat(1);
  ASSERT_FALSE(handle_client_message(*w.f.state, *w.a, cm::DeleteChannel{1}, kNow));
  EXPECT_FALSE(w.b->is_subscribed(1));
  // The channel is gone from the list: chat requests for it are refused.
  EXPECT_EQ(handle_client_message(*w.f.state, *w.b, cm::PostMessage{1, std::nullopt, "hi"}, kNow),
            err(ErrorCode::UnknownChannel, "no channel with id 1"));
}

TEST(Handler, HistoryPagesAlwaysFitInOneFrame) {
  World w(true, Role::Member, std::nullopt, std::nullopt, std::nullopt);
  // Twenty bodies of 4096 bytes come to 81920 bytes, too much for one frame, so the page has to be
  // cut by size. Writing to storage directly skips the broadcasts.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(w.f.storage->post_message(1, std::nullopt, 2, "B", kBody4096, 4096, kNow));
  }
  // Both requests that return history are tried. The fetch asks for 200 messages, more than exist,
  // so the count limit can't be what shortens the page.
  for (const proto::ClientMessage& m : std::vector<proto::ClientMessage>{
           cm::SubscribeChat{1}, cm::FetchHistory{1, std::nullopt, 200}}) {
    auto reply = handle_client_message(*w.f.state, *w.a, m, kNow);
    ASSERT_TRUE(reply);
    auto body = proto::encode_message(*reply);
    EXPECT_LE(body->size(), proto::kMaxFrameBody);
    const auto& page = std::get<sm::MessageHistory>(*reply);
    EXPECT_TRUE(page.has_more);
    // Guards against a page that fits only because it is needlessly short: 14 bodies alone are
    // 57344 bytes.
    ASSERT_GE(page.messages.size(), 14u);
    // The newest messages stay, oldest first.
    EXPECT_EQ(page.messages.back().id, 20u);
    EXPECT_LT(page.messages.front().id, page.messages.back().id);
    // A page of fewer messages would have had room for one more.
    auto bigger = page;
    // Adds a copy of the oldest message on the page. The bodies are all the same size, so it
    // weighs about as much as the next older message, the one that was left out.
    bigger.messages.insert(bigger.messages.begin(), page.messages.front());
    EXPECT_GT(proto::encode_message(proto::ServerMessage(bigger))->size(), proto::kMaxFrameBody);
  }
}

TEST(Handler, WelcomeWithEveryChannelFits) {
  World w(true, Role::Admin, std::nullopt, std::nullopt, std::nullopt);
  const std::string name(100, 'x');
  std::string emoji;  // 100 four-byte characters
  for (int i = 0; i < 100; ++i) emoji += "\xF0\x9F\x98\x80";
  // The two seeded channels plus 253 new ones make 255, the maximum. The names exceed the
  // 64-character limit, so each is stored at its full permitted length.
  for (int i = 0; i < 253; ++i) {
    handle_client_message(*w.f.state, *w.a, cm::CreateChannel{emoji, ChannelKind::Voice}, kNow);
  }
  // This name would be accepted on its own, so the refusal comes from the number of channels
  // alone.
  EXPECT_EQ(
      handle_client_message(*w.f.state, *w.a, cm::CreateChannel{name, ChannelKind::Voice}, kNow),
      err(ErrorCode::ProtocolError, "channel pool full (255 max)"));
  std::string long_name;
  for (int i = 0; i < 32; ++i) long_name += "\xF0\x9F\x98\x80";
  // Filled with large values throughout, such as the top of each integer range and the highest
  // discriminator, 9999, so that the encoded size is close to the worst case.
  sm::Welcome welcome;
  welcome.identity.user_id = UINT32_MAX;
  welcome.identity.name = long_name;
  welcome.identity.discriminator = 9999;
  welcome.identity.account_id = UINT64_MAX;
  welcome.role = Role::Admin;
  welcome.voice_token = UINT64_MAX;
  welcome.voice_port = 65535;
  welcome.channels = w.f.state->channel_list();
  // Without the full list the size check below would pass without proving anything.
  ASSERT_EQ(welcome.channels.size(), 255u);
  EXPECT_LE(proto::encode_message(proto::ServerMessage(welcome))->size(), proto::kMaxFrameBody);
}

TEST(Handler, JoinIsRefusedOnceTheChannelStateWouldNotFitInOneFrame) {
  StateFixture f;
  std::string long_name;  // 32 four-byte characters
  for (int i = 0; i < 32; ++i) long_name += "\xF0\x9F\x98\x80";
  std::vector<SessionPtr> members;
  SessionPtr refused;
  // The bound of 1000 makes the test fail instead of running forever if no join is refused. Long
  // names make the channel state reach the frame limit after fewer joins.
  for (int i = 0; i < 1000 && !refused; ++i) {
    // Each session starts in channel 1, so a refused join has an old channel to stay in.
    auto s = f.add(long_name, Role::Member, 1);
    auto reply = handle_client_message(*f.state, *s, cm::JoinChannel{0}, kNow);
    ASSERT_TRUE(reply);
    if (std::holds_alternative<sm::Error>(*reply)) {
      EXPECT_EQ(*reply, err(ErrorCode::ServerFull, "channel full"));
      refused = s;
      break;
    }
    ASSERT_TRUE(std::holds_alternative<sm::ChannelState>(*reply)) << fmt::format("{}", *reply);
    // Holds for every accepted join, not just the last: the state sent to the newcomer has to fit
    // each time.
    EXPECT_LE(proto::encode_message(*reply)->size(), proto::kMaxFrameBody);
    members.push_back(s);
  }
  ASSERT_TRUE(refused) << "every join was taken";
  // The channel was full: one more member would not have fitted.
  auto state = f.state->channel_state(0);
  auto& users = std::get<sm::ChannelState>(state).users;
  ASSERT_EQ(users.size(), members.size());
  // A copy of the last user has the same long name, so it adds what one more member would. users
  // refers into state, so the encoding below includes it.
  users.push_back(users.back());
  EXPECT_GT(proto::encode_message(state)->size(), proto::kMaxFrameBody);
  // Nothing moved: the joiner stays in its old channel, unannounced, and its session goes on.
  EXPECT_EQ(refused->voice_channel(), std::optional<std::uint8_t>(1));
  for (const auto& m : members) {
    // Draining the queues shows that no member was told of a join that didn't happen.
    for (const auto& got : f.take(m)) {
      const auto* joined = std::get_if<sm::UserJoined>(&got);
      EXPECT_FALSE(joined && joined->user.id == refused->user_id);
    }
  }
  EXPECT_EQ(handle_client_message(*f.state, *refused, cm::Ping{5}, kNow),
            std::optional<proto::ServerMessage>(sm::Pong{5}));
  // The Pong came back as the return value, so nothing should have been queued for this session.
  EXPECT_TRUE(f.take(refused).empty());
  // A member already in the channel is no new member: its rejoin is answered as before.
  auto again = handle_client_message(*f.state, *members.front(), cm::JoinChannel{0}, kNow);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<sm::ChannelState>(*again));
  // Once a member leaves, there is room again.
  handle_client_message(*f.state, *members.back(), cm::JoinChannel{1}, kNow);
  auto now_room = handle_client_message(*f.state, *refused, cm::JoinChannel{0}, kNow);
  ASSERT_TRUE(now_room);
  EXPECT_TRUE(std::holds_alternative<sm::ChannelState>(*now_room));
}

// The ban is written before the target is removed. If the write fails, the admin gets an error and
// the target stays registered and hears nothing; otherwise someone could be kicked without the ban
// being kept.
TEST(Handler, FailedBanWriteLeavesTheTargetConnected) {
  test::BrokenBansStorage broken;
  // Only supplies an executor for the outgoing queues; the test doesn't run it. It is declared
  // before the state and sessions and so outlives them.
  asio::io_context io;
  auto state = ServerState::create(test::default_seeds(), broken.storage, std::nullopt, false);
  proto::ClientToken token{};
  auto admin = state->register_session(token, "A", 1, std::nullopt, Role::Admin, 1,
                                       asio::ip::address_v4::loopback(),
                                       OutgoingQueue::create(io.get_executor()));
  auto target = state->register_session(token, "B", 1, std::nullopt, Role::Member, 2,
                                        asio::ip::address_v4::loopback(),
                                        OutgoingQueue::create(io.get_executor()));
  // Started after the setup, so it captures the log output of the request alone.
  vl::log::Capture logs;
  auto reply = handle_client_message(*state, *admin, cm::Ban{target->user_id}, kNow);
  ASSERT_TRUE(reply);
  const auto& e = std::get<sm::Error>(*reply);
  EXPECT_EQ(e.code, ErrorCode::ProtocolError);
  // Only the prefix is compared, which leaves the database's own wording free to differ.
  EXPECT_TRUE(e.message.starts_with("storage error: sqlite: ")) << e.message;
  EXPECT_TRUE(
      logs.contains(vl::log::Level::Warn, "voice_lumna_server::control", "ban write failed"));
  EXPECT_EQ(state->session_by_id(target->user_id), target);
  EXPECT_TRUE(test::drain(*target->outgoing).empty());
}

// A write the storage fails (here a trigger standing in for a full disk) is answered to the
// member and logged for the operator; a request the storage refuses is only answered.
TEST(Handler, FailedStorageWritesAreLoggedAndAnswered) {
  struct Case {
    const char* label;
    // The table and event that the request must write to. Deleting a message is blocked by an
    // UPDATE trigger because the row is changed, not removed.
    const char* trigger;  // "" for none
    proto::ClientMessage request;
    std::string answer;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"post", "BEFORE INSERT ON messages", cm::PostMessage{1, std::nullopt, "hello"},
       "storage error: sqlite: database or disk is full", true},
      {"edit", "BEFORE UPDATE ON messages", cm::EditMessage{1, "changed"},
       "storage error: sqlite: database or disk is full", true},
      {"delete", "BEFORE UPDATE ON messages", cm::DeleteMessage{1},
       "storage error: sqlite: database or disk is full", true},
      {"create channel", "BEFORE INSERT ON channels", cm::CreateChannel{"new", ChannelKind::Voice},
       "storage error: sqlite: database or disk is full", true},
      {"refused edit", "", cm::EditMessage{99, "changed"}, "message 99 not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared first, so the directory outlives the storage that has its database file open in it.
    test::TempDir dir;
    const std::string path = dir.file("chat.db");
    auto storage = Storage::open(path);
    ASSERT_TRUE(storage);
    // Must come before the trigger is created, or this insert would fail too. It gives the edit
    // and delete cases a message 1 to work on.
    ASSERT_TRUE((*storage)->post_message(1, std::nullopt, 1, "A", "first", 4096, kNow));
    asio::io_context io;
    auto state = ServerState::create(test::default_seeds(), *storage, std::nullopt, false);
    auto s = state->register_session({}, "A", 1, std::nullopt, Role::Admin, 1,
                                     asio::ip::address_v4::loopback(),
                                     OutgoingQueue::create(io.get_executor()));
    if (*c.trigger != '\0') {
      // RAISE(ABORT) makes SQLite fail the statement with the given text, and that text is what
      // the expected answers and log entries contain.
      test::RawDb(path).must_exec(std::string("CREATE TRIGGER full ") + c.trigger +
                                  " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    }
    vl::log::Capture logs;
    auto request = c.request;
    auto reply = handle_client_message(*state, *s, request, kNow);
    ASSERT_TRUE(reply);
    const auto* e = std::get_if<sm::Error>(&*reply);
    ASSERT_NE(e, nullptr) << fmt::format("{}", *reply);
    EXPECT_EQ(e->message, c.answer);
    std::vector<std::string> warnings;
    for (const auto& r : logs.records()) {
      if (r.level == vl::log::Level::Warn) {
        // Joins target, message and error into one string, so a single comparison checks all
        // three.
        warnings.push_back(r.target + ": " + r.message + " err=" + r.field("err"));
      }
    }
    const std::vector<std::string> want =
        c.logged ? std::vector<std::string>{"voice_lumna_server::control: chat storage write "
                                            "failed err=sqlite: database or disk is full"}
                 : std::vector<std::string>{};
    // Comparing the whole list also catches a warning logged twice, or one logged for the refused
    // edit.
    EXPECT_EQ(warnings, want);
  }
}

TEST(Handler, SubscriptionStaysWhenItsHistoryReadFails) {
  test::TempDir dir;
  const std::string path = dir.file("chat.db");
  auto storage = Storage::open(path);
  ASSERT_TRUE(storage);
  asio::io_context io;
  auto state = ServerState::create(test::default_seeds(), *storage, std::nullopt, false);
  auto s = state->register_session({}, "A", 1, std::nullopt, Role::Member, 1,
                                   asio::ip::address_v4::loopback(),
                                   OutgoingQueue::create(io.get_executor()));
  // Dropped once the storage is open, so opening succeeds and only the later history read fails.
  test::RawDb(path).must_exec("DROP TABLE messages");
  auto reply = handle_client_message(*state, *s, cm::SubscribeChat{1}, kNow);
  ASSERT_TRUE(reply);
  const auto* e = std::get_if<sm::Error>(&*reply);
  ASSERT_NE(e, nullptr) << fmt::format("{}", *reply);
  EXPECT_EQ(e->code, ErrorCode::ProtocolError);
  EXPECT_TRUE(e->message.starts_with("storage error: sqlite: ")) << e->message;
  // The error reply concerns the history only; the subscription made by the same request is kept,
  // so new posts would still be delivered to this member.
  EXPECT_TRUE(s->is_subscribed(1));
}

// Pins the exact code and text a client sees for each error. Missing messages are a ProtocolError,
// missing channels an UnknownChannel and forbidden changes a NotAuthenticated. The last two rows
// show errors that get the "storage error: " prefix in front of their own text; the SQLite code 10
// doesn't appear in the reply.
TEST(Handler, StorageErrorReplies) {
  struct Case {
    StorageError error;
    proto::ServerMessage reply;
  };
  const std::vector<Case> cases = {
      {StorageError::not_found(5), err(ErrorCode::ProtocolError, "message 5 not found")},
      {StorageError::not_allowed(),
       err(ErrorCode::NotAuthenticated, "not allowed to edit/delete this message")},
      {StorageError::body_too_large(4096),
       err(ErrorCode::ProtocolError, "body exceeds 4096 bytes")},
      {StorageError::body_empty(), err(ErrorCode::ProtocolError, "body must not be empty")},
      {StorageError::channel_pool_full(),
       err(ErrorCode::ProtocolError, "channel pool full (255 max)")},
      {StorageError::channel_not_found(7), err(ErrorCode::UnknownChannel, "channel 7 not found")},
      {StorageError::channel_name_empty(),
       err(ErrorCode::ProtocolError, "channel name must not be empty")},
      {StorageError::sqlite("disk I/O error", 10),
       err(ErrorCode::ProtocolError, "storage error: sqlite: disk I/O error")},
      {StorageError::discriminator_pool_full("ann"),
       err(ErrorCode::ProtocolError,
           "storage error: discriminator pool for name 'ann' is full (1..=9999)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(storage_error_reply(c.error), c.reply);
  }
}

}  // namespace
}  // namespace vl::server
