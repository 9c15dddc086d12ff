/*
 * Pins the exact text that protocol records, messages and enums turn into when formatted, by
 * comparing it with literal strings. Two small structs first check how a base shares the
 * description of its whole and how a compile-time check finds gaps in a member list. The message
 * tests then run tables of values through fmt and textual(), expecting the same text from both.
 * Flags indexed by variant position make a message alternative without a row fail, and the last
 * test checks that secret fields are masked.
 */
#include "vl/protocol/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vl::protocol {
namespace {

// A record whose description lists its base's members among its own, and the base described by
// that list.
struct Part {
  std::uint32_t a = 1;
  bool b = false;
};
// Inherits a and b and adds c, so its description can place its own member between those of the
// base.
struct Whole : Part {
  std::string c = "x";
};
// The order b, c, a differs on purpose from the declaration order a, b, c. Output that followed
// the declarations would fail the text comparison below.
VL_DESCRIBE(Whole, VL_FIELD(b), VL_FIELD(c), VL_FIELD(a));
// Part has no list of its own: entries of Whole's list that belong to Part are kept in their
// order, and c drops out, which leaves b, a.
VL_DESCRIBE_PART(Part, Whole);

// The same whole with one member of its base left out of its list (written without the check).
struct Short : Part {
  std::string c;
};
// The unnamed pointer only selects this overload by type and is never read. The list holds c and
// a, so the inherited b is the one left out.
constexpr auto vl_describe(const Short*) {
  return describe::record<Short>("Short", describe::field("c", &Short::c),
                                 describe::field("a", &Short::a));
}
static_assert(describe::lists_every_member<Whole>());
// Proves that the check can fail. If it counted only the members Short declares itself, c alone
// would satisfy it and this line would stop the build.
static_assert(!describe::lists_every_member<Short>(), "a base's member left out goes unseen");

TEST(TextualForm, ABaseDescribedByItsWholeFollowsTheWholesOrder) {
  EXPECT_EQ(describe::textual(Whole{}), "Whole { b: false, c: \"x\", a: 1 }");
  EXPECT_EQ(describe::textual(Part{}), "Part { b: false, a: 1 }");
}

TEST(TextualForm, MessagesPrintAsTheirVariantOnly) {
  // Each row stores text that is already formatted, which lets messages, bare structs and enums of
  // different types share one table.
  struct Case {
    const char* what;
    std::string printed;
    const char* expected;
  };
  // Filled by position, so the values depend on the field order of ChatMessage. Parent and
  // deletion time are set while the edit time is empty, which shows both Some(...) and None in one
  // record.
  const ChatMessage chat{9, 2, 4, 3, "Bo", "hi", 1000, std::nullopt, 1200};
  const Case cases[] = {
      {"pong", fmt::format("{}", ServerMessage{server::Pong{7}}), "Pong { nonce: 7 }"},
      {"variant struct alone", fmt::format("{}", server::Pong{7}), "Pong { nonce: 7 }"},
      {"no fields", fmt::format("{}", ClientMessage{client::Goodbye{}}), "Goodbye"},
      {"error code by name",
       fmt::format("{}", ServerMessage{server::Error{ErrorCode::UnknownChannel, "x"}}),
       "Error { code: UnknownChannel, message: \"x\" }"},
      {"welcome",
       fmt::format("{}",
                   ServerMessage{server::Welcome{Identity{1, "Ann", 42, std::nullopt},
                                                 Role::Admin,
                                                 77,
                                                 5051,
                                                 {Channel{0, "general", ChannelKind::Voice},
                                                  Channel{1, "chat", ChannelKind::Threaded}}}}),
       "Welcome { identity: Identity { user_id: 1, name: \"Ann\", discriminator: 42, account_id: "
       "None }, "
       "role: Admin, voice_token: 77, voice_port: 5051, channels: [Channel { id: 0, name: "
       "\"general\", "
       "kind: Voice }, Channel { id: 1, name: \"chat\", kind: Threaded }] }"},
      {"user in no channel", fmt::format("{}", UserInfo{5, "a", 1, kNoChannel, Presence::Dnd, 3}),
       "UserInfo { id: 5, name: \"a\", discriminator: 1, channel_id: 255, presence: Dnd, "
       "account_id: Some(3) }"},
      {"chat message", fmt::format("{}", server::MessagePosted{chat}),
       "MessagePosted { msg: ChatMessage { id: 9, channel_id: 2, parent_id: Some(4), user_id: 3, "
       "user_name: \"Bo\", body: \"hi\", created_at_ms: 1000, edited_at_ms: None, deleted_at_ms: "
       "Some(1200) } }"},
      {"history with bool", fmt::format("{}", server::MessageHistory{1, {}, true}),
       "MessageHistory { channel_id: 1, messages: [], has_more: true }"},
      {"id list", fmt::format("{}", ClientMessage{client::ReorderChannels{{3, 1}}}),
       "ReorderChannels { ids: [3, 1] }"},
      {"bool false", fmt::format("{}", client::SetEcho{false}), "SetEcho { enabled: false }"},
      {"fetch", fmt::format("{}", client::FetchHistory{1, std::nullopt, 50}),
       "FetchHistory { channel_id: 1, before: None, limit: 50 }"},
      {"enums alone",
       fmt::format("{} {} {} {}", Role::Member, Presence::Afk, ChannelKind::Threaded,
                   ErrorCode::ProtocolVersionMismatch),
       "Member Afk Threaded ProtocolVersionMismatch"},
      {"escaped text", fmt::format("{}", server::Kicked{"a\"b\\c\nd\x01"}),
       "Kicked { reason: \"a\\\"b\\\\c\\nd\\u{1}\" }"},
      {"non-ascii kept", fmt::format("{}", server::Kicked{"Tsch\xC3\xBC\xC3\x9F"}),
       "Kicked { reason: \"Tsch\xC3\xBC\xC3\x9F\" }"},
  };
  for (const auto& c : cases) {
    // The label identifies the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(c.printed, c.expected) << c.what;
  }
}

// The textual form of every message alternative, as a log line shows it. The cases walk the
// variants in wire order; a new alternative without a row fails the coverage check.
TEST(TextualForm, EveryMessageAlternative) {
  // The account id is the largest unsigned 64-bit value, which a signed conversion would print as
  // -1.
  const UserInfo zoe{7, "Zoë", 4711, 3, Presence::Afk, 18446744073709551615ull};
  // Sets the edit time and leaves parent and deletion time empty. The tab in the body must come
  // out as the two characters \t.
  const ChatMessage chat{9, 2, std::nullopt, 7, "Zoë", "a\tb", 1000, 1100, std::nullopt};
  // Shared by the rows that embed this user, so a nested record is held to the same text in a list
  // and as a single field.
  const char* const zoe_text =
      "UserInfo { id: 7, name: \"Zoë\", discriminator: 4711, channel_id: 3, presence: Afk, "
      "account_id: Some(18446744073709551615) }";
  const char* const chat_text =
      "ChatMessage { id: 9, channel_id: 2, parent_id: None, user_id: 7, user_name: \"Zoë\", body: "
      "\"a\\tb\", created_at_ms: 1000, edited_at_ms: Some(1100), deleted_at_ms: None }";
  client::Hello hello{4, {}, "Ann", std::nullopt, std::nullopt};
  // Gives the token recognisable non-zero bytes. The expected text shows only the mask, whatever
  // the bytes are.
  hello.client_token.fill(0x5A);

  // Holds the message itself, not its text, because the loop needs its variant index and formats
  // it in three ways.
  struct ClientCase {
    ClientMessage msg;
    std::string want;
  };
  // Several numbers are the tops of unsigned ranges, such as 255, 65535 and 4294967295, and must
  // print as plain decimal digits. Empty text still prints its quotes and an empty list prints [].
  const ClientCase client_cases[] = {
      {hello,
       "Hello { version: 4, client_token: \"<redacted>\", name: \"Ann\", account_id: None, "
       "admin_token: None }"},
      {client::JoinChannel{255}, "JoinChannel { channel_id: 255 }"},
      {client::Ping{18446744073709551615ull}, "Ping { nonce: 18446744073709551615 }"},
      {client::Goodbye{}, "Goodbye"},
      {client::SetEcho{true}, "SetEcho { enabled: true }"},
      {client::SetPresence{Presence::Dnd}, "SetPresence { presence: Dnd }"},
      {client::SubscribeChat{1}, "SubscribeChat { channel_id: 1 }"},
      {client::UnsubscribeChat{0}, "UnsubscribeChat { channel_id: 0 }"},
      {client::PostMessage{1, 7, "hi \"you\""},
       "PostMessage { channel_id: 1, parent_id: Some(7), body: \"hi \\\"you\\\"\" }"},
      {client::FetchHistory{1, 100, 65535},
       "FetchHistory { channel_id: 1, before: Some(100), limit: 65535 }"},
      {client::EditMessage{5, ""}, "EditMessage { id: 5, body: \"\" }"},
      {client::DeleteMessage{5}, "DeleteMessage { id: 5 }"},
      {client::CreateChannel{"news", ChannelKind::Threaded},
       "CreateChannel { name: \"news\", kind: Threaded }"},
      {client::EditChannel{3, "talk", ChannelKind::Voice},
       "EditChannel { id: 3, name: \"talk\", kind: Voice }"},
      {client::DeleteChannel{3}, "DeleteChannel { id: 3 }"},
      {client::ReorderChannels{{}}, "ReorderChannels { ids: [] }"},
      {client::Kick{8}, "Kick { user_id: 8 }"},
      {client::Ban{4294967295u}, "Ban { user_id: 4294967295 }"},
  };
  // One flag for each alternative, all false at first. The size comes from the variant, so a new
  // alternative adds a flag that stays false until a row sets it.
  std::vector<bool> seen(std::variant_size_v<ClientMessage>);
  for (const auto& c : client_cases) {
    seen[c.msg.index()] = true;
    EXPECT_EQ(fmt::format("{}", c.msg), c.want);
    EXPECT_EQ(textual(c.msg), c.want);
    // Formats the held alternative without its variant. Together with the two checks above, this
    // keeps the three ways of printing from drifting apart.
    EXPECT_EQ(std::visit([](const auto& alt) { return fmt::format("{}", alt); }, c.msg), c.want);
  }
  // Two rows for the same alternative do no harm, since only flags still false are counted.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a client message has no row";

  // The expected text is a std::string because some rows are joined from the shared user and chat
  // texts.
  struct ServerCase {
    ServerMessage msg;
    std::string want;
  };
  // The default UserInfo{} in the ChannelState row also pins its defaults: channel 255, presence
  // Online and no account.
  const ServerCase server_cases[] = {
      {server::Welcome{Identity{7, "Zoë", 4711, 12}, Role::Member, 0, 0, {}},
       "Welcome { identity: Identity { user_id: 7, name: \"Zoë\", discriminator: 4711, "
       "account_id: Some(12) }, role: Member, voice_token: 0, voice_port: 0, channels: [] }"},
      {server::ChannelState{3, {zoe, UserInfo{}}},
       std::string("ChannelState { channel_id: 3, users: [") + zoe_text +
           ", UserInfo { id: 0, name: \"\", discriminator: 0, channel_id: 255, presence: Online, "
           "account_id: None }] }"},
      {server::UserJoined{zoe}, std::string("UserJoined { user: ") + zoe_text + " }"},
      {server::UserLeft{7, 3}, "UserLeft { user_id: 7, channel_id: 3 }"},
      {server::Pong{0}, "Pong { nonce: 0 }"},
      {server::Error{ErrorCode::ServerFull, "voll"},
       "Error { code: ServerFull, message: \"voll\" }"},
      {server::PresenceChanged{7, Presence::Online},
       "PresenceChanged { user_id: 7, presence: Online }"},
      {server::MessageHistory{2, {chat}, false},
       std::string("MessageHistory { channel_id: 2, messages: [") + chat_text +
           "], has_more: false }"},
      {server::MessagePosted{chat}, std::string("MessagePosted { msg: ") + chat_text + " }"},
      {server::MessageEdited{9, 2, "neu", 1200},
       "MessageEdited { id: 9, channel_id: 2, body: \"neu\", edited_at_ms: 1200 }"},
      {server::MessageDeleted{9, 2, 1300},
       "MessageDeleted { id: 9, channel_id: 2, deleted_at_ms: 1300 }"},
      {server::ChannelCreated{Channel{4, "new", ChannelKind::Threaded}},
       "ChannelCreated { channel: Channel { id: 4, name: \"new\", kind: Threaded } }"},
      {server::ChannelEdited{Channel{4, "renamed", ChannelKind::Voice}},
       "ChannelEdited { channel: Channel { id: 4, name: \"renamed\", kind: Voice } }"},
      {server::ChannelDeleted{4}, "ChannelDeleted { id: 4 }"},
      {server::ChannelsReordered{{4, 0, 255}}, "ChannelsReordered { ids: [4, 0, 255] }"},
      {server::Kicked{""}, "Kicked { reason: \"\" }"},
  };
  // Resizes the flags to the server variant and clears them. Flags left true by the client pass
  // would otherwise hide a missing server row.
  seen.assign(std::variant_size_v<ServerMessage>, false);
  for (const auto& c : server_cases) {
    seen[c.msg.index()] = true;
    EXPECT_EQ(fmt::format("{}", c.msg), c.want);
    EXPECT_EQ(textual(c.msg), c.want);
    EXPECT_EQ(std::visit([](const auto& alt) { return fmt::format("{}", alt); }, c.msg), c.want);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a server message has no row";
}

TEST(TextualForm, HelloMasksItsSecrets) {
  // Both secrets are set here, so the optional one is tested with a value inside it.
  client::Hello hello{4, {}, "Ann", 12, "s3cret"};
  // 0xAB is 171 in decimal, the number searched for below.
  hello.client_token.fill(0xAB);
  const auto printed = fmt::format("{}", ClientMessage{hello});
  EXPECT_EQ(
      printed,
      "Hello { version: 4, client_token: \"<redacted>\", name: \"Ann\", account_id: Some(12), "
      "admin_token: Some(\"<redacted>\") }");
  EXPECT_EQ(printed.find("s3cret"), std::string::npos);
  // Catches a token printed as a list of byte values. No other field of this message contains 171,
  // so a match could only come from the token.
  EXPECT_EQ(printed.find("171"), std::string::npos);

  // With the optional secret gone the text changes from Some("<redacted>") to None: a reader of
  // the log can tell whether one was sent, but not what it was.
  hello.admin_token.reset();
  EXPECT_EQ(
      textual(hello),
      "Hello { version: 4, client_token: \"<redacted>\", name: \"Ann\", account_id: Some(12), "
      "admin_token: None }");
}

}  // namespace
}  // namespace vl::protocol
