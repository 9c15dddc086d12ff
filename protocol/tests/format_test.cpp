#include "vl/protocol/format.hpp"

#include <gtest/gtest.h>

namespace vl::protocol {
namespace {

TEST(TextualForm, MessagesPrintAsTheirVariantOnly) {
  struct Case {
    const char* what;
    std::string printed;
    const char* expected;
  };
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
    EXPECT_EQ(c.printed, c.expected) << c.what;
  }
}

TEST(TextualForm, HelloMasksItsSecrets) {
  client::Hello hello{4, {}, "Ann", 12, "s3cret"};
  hello.client_token.fill(0xAB);
  const auto printed = fmt::format("{}", ClientMessage{hello});
  EXPECT_EQ(
      printed,
      "Hello { version: 4, client_token: \"<redacted>\", name: \"Ann\", account_id: Some(12), "
      "admin_token: Some(\"<redacted>\") }");
  EXPECT_EQ(printed.find("s3cret"), std::string::npos);
  EXPECT_EQ(printed.find("171"), std::string::npos);

  hello.admin_token.reset();
  EXPECT_EQ(
      textual(hello),
      "Hello { version: 4, client_token: \"<redacted>\", name: \"Ann\", account_id: Some(12), "
      "admin_token: None }");
}

}  // namespace
}  // namespace vl::protocol
