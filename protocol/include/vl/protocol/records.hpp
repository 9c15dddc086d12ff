/*
 * Defines the data that client and server pass to each other: plain structs that start from
 * defaults, compare member by member and check nothing themselves. Small records such as Identity,
 * UserInfo, Channel and ChatMessage are nested inside message structs, and ClientMessage and
 * ServerMessage gather those messages by direction. A sender fills one struct and hands it over as
 * an alternative of its variant; the receiver decodes the same variant and picks its action by the
 * alternative held. The codec and the printer see just what a record's VL_DESCRIBE lists, so a
 * struct and its list have to be changed together. Size limits and the meaning of ids are left to
 * the code using these records.
 */
#pragma once
// The records exchanged on the control stream. Variant and field order is the
// wire order: the encoding writes positions, never names. Each record's field
// list, beside it, is what the codec and the textual form walk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vl/protocol/describe.hpp"

namespace vl::protocol {

// Hello sends this as its first field. Since the encoding carries positions and no names,
// reordering, retyping, adding or removing a field or variant changes what the bytes mean, and
// both ends must agree on that layout.
inline constexpr std::uint32_t PROTOCOL_VERSION = 4;
// The one application protocol both ends offer in the TLS handshake.
inline constexpr std::string_view kAlpn = "voice-lumna/1";

// A user in no voice channel carries this channel id.
inline constexpr std::uint8_t kNoChannel = 255;
// The most bytes a chat message's body may hold: the server refuses a longer post or edit.
inline constexpr std::size_t kMaxBodyBytes = 4096;

// The enumerators carry no explicit values, so they count up from 0 and match the positions of the
// names listed below: Member is 0 and Admin is 1. Inserting one in the middle would renumber those
// after it on the wire.
enum class Role : std::uint8_t { Member, Admin };
VL_DESCRIBE_ENUM(Role, "Member", "Admin");
enum class Presence : std::uint8_t { Online, Afk, Dnd };
VL_DESCRIBE_ENUM(Presence, "Online", "Afk", "Dnd");
enum class ChannelKind : std::uint8_t { Voice, Threaded };
VL_DESCRIBE_ENUM(ChannelKind, "Voice", "Threaded");
// A new code belongs at the end, with its name at the end of the list below, so that the indices 0
// to 4 keep their meaning.
enum class ErrorCode : std::uint8_t {
  ProtocolVersionMismatch,
  UnknownChannel,
  NotAuthenticated,
  ProtocolError,
  ServerFull,
};
VL_DESCRIBE_ENUM(ErrorCode, "ProtocolVersionMismatch", "UnknownChannel", "NotAuthenticated",
                 "ProtocolError", "ServerFull");

// An enumeration on the wire travels as its index; one past its names fails to decode.
template <class E>
concept WireEnum = describe::DescribedEnum<E>;
// Counted from the list of names, not from the enumerators. Presence has three names, so its size
// is 3 and the indices 0 to 2 are valid; an enumerator added without a name would lie outside the
// range.
template <WireEnum E>
inline constexpr std::uint32_t kEnumSize = describe::kEnumNames<E>.size();

using ClientToken = std::array<std::uint8_t, 16>;

// An absent account_id is distinct from an account numbered 0: the first prints as None, the
// second as Some(0).
struct Identity {
  std::uint32_t user_id = 0;
  std::string name;
  std::uint16_t discriminator = 0;
  std::optional<std::uint64_t> account_id;
  friend bool operator==(const Identity&, const Identity&) = default;
};
VL_DESCRIBE(Identity, VL_FIELD(user_id), VL_FIELD(name), VL_FIELD(discriminator),
            VL_FIELD(account_id));

// Repeats the data of Identity and adds where the user is and their presence. The id is called
// user_id there and id here, and the printed text shows that difference. A fresh record is in no
// channel, because channel_id starts at kNoChannel and not at 0.
struct UserInfo {
  std::uint32_t id = 0;
  std::string name;
  std::uint16_t discriminator = 0;
  std::uint8_t channel_id = kNoChannel;
  Presence presence = Presence::Online;
  std::optional<std::uint64_t> account_id;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};
VL_DESCRIBE(UserInfo, VL_FIELD(id), VL_FIELD(name), VL_FIELD(discriminator), VL_FIELD(channel_id),
            VL_FIELD(presence), VL_FIELD(account_id));

struct Channel {
  std::uint8_t id = 0;
  std::string name;
  ChannelKind kind = ChannelKind::Voice;
  friend bool operator==(const Channel&, const Channel&) = default;
};
VL_DESCRIBE(Channel, VL_FIELD(id), VL_FIELD(name), VL_FIELD(kind));

// The author's name travels with the message, so it can be shown without looking up user_id.
// Editing and deletion are told by whether their optional times are set, not by a zero time, so
// test has_value() and not the number.
struct ChatMessage {
  std::uint64_t id = 0;
  std::uint8_t channel_id = 0;
  std::optional<std::uint64_t> parent_id;
  std::uint32_t user_id = 0;
  std::string user_name;
  std::string body;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> edited_at_ms;
  std::optional<std::uint64_t> deleted_at_ms;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};
VL_DESCRIBE(ChatMessage, VL_FIELD(id), VL_FIELD(channel_id), VL_FIELD(parent_id), VL_FIELD(user_id),
            VL_FIELD(user_name), VL_FIELD(body), VL_FIELD(created_at_ms), VL_FIELD(edited_at_ms),
            VL_FIELD(deleted_at_ms));

// Client-to-server message variants, in wire index order (0..17).
namespace client {

// As the first alternative, this is what a default-constructed ClientMessage holds. The version is
// already filled in, but client_token starts as all zeros and has to be set by the caller.
struct Hello {
  std::uint32_t version = PROTOCOL_VERSION;
  ClientToken client_token{};
  std::string name;
  std::optional<std::uint64_t> account_id;
  std::optional<std::string> admin_token;
  friend bool operator==(const Hello&, const Hello&) = default;
};
// VL_SECRET affects the printed text alone; both values are still sent in full. The token prints
// as "<redacted>", while admin_token prints as None or Some("<redacted>"), so a log still shows
// whether one was given. Changing either to VL_FIELD would write its value into logs.
VL_DESCRIBE(Hello, VL_FIELD(version), VL_SECRET(client_token), VL_FIELD(name), VL_FIELD(account_id),
            VL_SECRET(admin_token));
struct JoinChannel {
  std::uint8_t channel_id = 0;
  friend bool operator==(const JoinChannel&, const JoinChannel&) = default;
};
VL_DESCRIBE(JoinChannel, VL_FIELD(channel_id));
struct Ping {
  std::uint64_t nonce = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
VL_DESCRIBE(Ping, VL_FIELD(nonce));
// Has no fields, so its variant index 3 is the whole meaning, and it prints as the bare name
// without braces.
struct Goodbye {
  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};
VL_DESCRIBE(Goodbye);
struct SetEcho {
  bool enabled = false;
  friend bool operator==(const SetEcho&, const SetEcho&) = default;
};
VL_DESCRIBE(SetEcho, VL_FIELD(enabled));
struct SetPresence {
  Presence presence = Presence::Online;
  friend bool operator==(const SetPresence&, const SetPresence&) = default;
};
VL_DESCRIBE(SetPresence, VL_FIELD(presence));
struct SubscribeChat {
  std::uint8_t channel_id = 0;
  friend bool operator==(const SubscribeChat&, const SubscribeChat&) = default;
};
VL_DESCRIBE(SubscribeChat, VL_FIELD(channel_id));
// Has the same single field as JoinChannel and SubscribeChat. Only the variant index tells them
// apart (1, 6 and 7), so swapping them in ClientMessage would still decode but ask for something
// else.
struct UnsubscribeChat {
  std::uint8_t channel_id = 0;
  friend bool operator==(const UnsubscribeChat&, const UnsubscribeChat&) = default;
};
VL_DESCRIBE(UnsubscribeChat, VL_FIELD(channel_id));
// Neither author nor time is included, although ChatMessage needs both, so the receiver has to
// supply them. The body is an unbounded string here; kMaxBodyBytes has to be checked separately.
struct PostMessage {
  std::uint8_t channel_id = 0;
  std::optional<std::uint64_t> parent_id;
  std::string body;
  friend bool operator==(const PostMessage&, const PostMessage&) = default;
};
VL_DESCRIBE(PostMessage, VL_FIELD(channel_id), VL_FIELD(parent_id), VL_FIELD(body));
// The limit starts at 0, so a caller wanting messages should set it; its type allows up to 65535.
struct FetchHistory {
  std::uint8_t channel_id = 0;
  std::optional<std::uint64_t> before;
  std::uint16_t limit = 0;
  friend bool operator==(const FetchHistory&, const FetchHistory&) = default;
};
VL_DESCRIBE(FetchHistory, VL_FIELD(channel_id), VL_FIELD(before), VL_FIELD(limit));
struct EditMessage {
  std::uint64_t id = 0;
  std::string body;
  friend bool operator==(const EditMessage&, const EditMessage&) = default;
};
VL_DESCRIBE(EditMessage, VL_FIELD(id), VL_FIELD(body));
struct DeleteMessage {
  std::uint64_t id = 0;
  friend bool operator==(const DeleteMessage&, const DeleteMessage&) = default;
};
VL_DESCRIBE(DeleteMessage, VL_FIELD(id));
struct CreateChannel {
  std::string name;
  ChannelKind kind = ChannelKind::Voice;
  friend bool operator==(const CreateChannel&, const CreateChannel&) = default;
};
VL_DESCRIBE(CreateChannel, VL_FIELD(name), VL_FIELD(kind));
struct EditChannel {
  std::uint8_t id = 0;
  std::string name;
  ChannelKind kind = ChannelKind::Voice;
  friend bool operator==(const EditChannel&, const EditChannel&) = default;
};
VL_DESCRIBE(EditChannel, VL_FIELD(id), VL_FIELD(name), VL_FIELD(kind));
struct DeleteChannel {
  std::uint8_t id = 0;
  friend bool operator==(const DeleteChannel&, const DeleteChannel&) = default;
};
VL_DESCRIBE(DeleteChannel, VL_FIELD(id));
// The element type is a byte, but the printer widens integers first, so the ids show as numbers:
// ReorderChannels { ids: [2, 0, 1] }. Nothing here rules out an empty list, duplicates or unknown
// ids.
struct ReorderChannels {
  std::vector<std::uint8_t> ids;
  friend bool operator==(const ReorderChannels&, const ReorderChannels&) = default;
};
VL_DESCRIBE(ReorderChannels, VL_FIELD(ids));
struct Kick {
  std::uint32_t user_id = 0;
  friend bool operator==(const Kick&, const Kick&) = default;
};
VL_DESCRIBE(Kick, VL_FIELD(user_id));
// Identical in content to Kick; index 17 instead of 16 is what makes it a ban.
struct Ban {
  std::uint32_t user_id = 0;
  friend bool operator==(const Ban&, const Ban&) = default;
};
VL_DESCRIBE(Ban, VL_FIELD(user_id));

}  // namespace client

using ClientMessage =
    std::variant<client::Hello, client::JoinChannel, client::Ping, client::Goodbye, client::SetEcho,
                 client::SetPresence, client::SubscribeChat, client::UnsubscribeChat,
                 client::PostMessage, client::FetchHistory, client::EditMessage,
                 client::DeleteMessage, client::CreateChannel, client::EditChannel,
                 client::DeleteChannel, client::ReorderChannels, client::Kick, client::Ban>;

// Server-to-client message variants, in wire index order (0..15).
namespace server {

struct Welcome {
  Identity identity;
  Role role = Role::Member;
  std::uint64_t voice_token = 0;
  std::uint16_t voice_port = 0;
  std::vector<Channel> channels;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
VL_DESCRIBE(Welcome, VL_FIELD(identity), VL_FIELD(role), VL_FIELD(voice_token),
            VL_FIELD(voice_port), VL_FIELD(channels));
struct ChannelState {
  std::uint8_t channel_id = 0;
  std::vector<UserInfo> users;
  friend bool operator==(const ChannelState&, const ChannelState&) = default;
};
VL_DESCRIBE(ChannelState, VL_FIELD(channel_id), VL_FIELD(users));
struct UserJoined {
  UserInfo user;
  friend bool operator==(const UserJoined&, const UserJoined&) = default;
};
VL_DESCRIBE(UserJoined, VL_FIELD(user));
// Here channel_id starts at 0, not at kNoChannel as in UserInfo, so the sender must fill it in.
struct UserLeft {
  std::uint32_t user_id = 0;
  std::uint8_t channel_id = 0;
  friend bool operator==(const UserLeft&, const UserLeft&) = default;
};
VL_DESCRIBE(UserLeft, VL_FIELD(user_id), VL_FIELD(channel_id));
struct Pong {
  std::uint64_t nonce = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};
VL_DESCRIBE(Pong, VL_FIELD(nonce));
// The default code is ProtocolError, index 3, and not the enumeration's first value, so an Error
// left unfilled does not claim a version mismatch.
struct Error {
  ErrorCode code = ErrorCode::ProtocolError;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
VL_DESCRIBE(Error, VL_FIELD(code), VL_FIELD(message));
struct PresenceChanged {
  std::uint32_t user_id = 0;
  Presence presence = Presence::Online;
  friend bool operator==(const PresenceChanged&, const PresenceChanged&) = default;
};
VL_DESCRIBE(PresenceChanged, VL_FIELD(user_id), VL_FIELD(presence));
// The whole list must fit in one frame. Sixteen bodies of kMaxBodyBytes already add up to 65536
// bytes, which is all of kMaxFrameBody before ids, names and times, and a larger frame fails with
// TooLarge. Whoever fills this has to bound the page by size as well as by count.
struct MessageHistory {
  std::uint8_t channel_id = 0;
  std::vector<ChatMessage> messages;
  bool has_more = false;
  friend bool operator==(const MessageHistory&, const MessageHistory&) = default;
};
VL_DESCRIBE(MessageHistory, VL_FIELD(channel_id), VL_FIELD(messages), VL_FIELD(has_more));
struct MessagePosted {
  ChatMessage msg;
  friend bool operator==(const MessagePosted&, const MessagePosted&) = default;
};
VL_DESCRIBE(MessagePosted, VL_FIELD(msg));
// Carries just the changed parts, so a receiver needs the ChatMessage with this id to apply them.
// The time is not optional here, unlike in ChatMessage, because an edit has one.
struct MessageEdited {
  std::uint64_t id = 0;
  std::uint8_t channel_id = 0;
  std::string body;
  std::uint64_t edited_at_ms = 0;
  friend bool operator==(const MessageEdited&, const MessageEdited&) = default;
};
VL_DESCRIBE(MessageEdited, VL_FIELD(id), VL_FIELD(channel_id), VL_FIELD(body),
            VL_FIELD(edited_at_ms));
struct MessageDeleted {
  std::uint64_t id = 0;
  std::uint8_t channel_id = 0;
  std::uint64_t deleted_at_ms = 0;
  friend bool operator==(const MessageDeleted&, const MessageDeleted&) = default;
};
VL_DESCRIBE(MessageDeleted, VL_FIELD(id), VL_FIELD(channel_id), VL_FIELD(deleted_at_ms));
struct ChannelCreated {
  Channel channel;
  friend bool operator==(const ChannelCreated&, const ChannelCreated&) = default;
};
VL_DESCRIBE(ChannelCreated, VL_FIELD(channel));
struct ChannelEdited {
  Channel channel;
  friend bool operator==(const ChannelEdited&, const ChannelEdited&) = default;
};
VL_DESCRIBE(ChannelEdited, VL_FIELD(channel));
struct ChannelDeleted {
  std::uint8_t id = 0;
  friend bool operator==(const ChannelDeleted&, const ChannelDeleted&) = default;
};
VL_DESCRIBE(ChannelDeleted, VL_FIELD(id));
struct ChannelsReordered {
  std::vector<std::uint8_t> ids;
  friend bool operator==(const ChannelsReordered&, const ChannelsReordered&) = default;
};
VL_DESCRIBE(ChannelsReordered, VL_FIELD(ids));
// The last alternative, index 15. Adding a message after it leaves the existing indices alone,
// while inserting one earlier would shift those that follow.
struct Kicked {
  std::string reason;
  friend bool operator==(const Kicked&, const Kicked&) = default;
};
VL_DESCRIBE(Kicked, VL_FIELD(reason));

}  // namespace server

using ServerMessage =
    std::variant<server::Welcome, server::ChannelState, server::UserJoined, server::UserLeft,
                 server::Pong, server::Error, server::PresenceChanged, server::MessageHistory,
                 server::MessagePosted, server::MessageEdited, server::MessageDeleted,
                 server::ChannelCreated, server::ChannelEdited, server::ChannelDeleted,
                 server::ChannelsReordered, server::Kicked>;

}  // namespace vl::protocol
