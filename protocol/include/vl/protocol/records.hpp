#pragma once
// The records exchanged on the control stream. Variant and field order is the
// wire order: the encoding writes positions, never names.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::protocol {

inline constexpr std::uint32_t PROTOCOL_VERSION = 4;
// The one application protocol both ends offer in the TLS handshake.
inline constexpr std::string_view kAlpn = "voice-lumna/1";

// A user in no voice channel carries this channel id.
inline constexpr std::uint8_t kNoChannel = 255;

enum class Role : std::uint8_t { Member, Admin };
enum class Presence : std::uint8_t { Online, Afk, Dnd };
enum class ChannelKind : std::uint8_t { Voice, Threaded };
enum class ErrorCode : std::uint8_t {
  ProtocolVersionMismatch,
  UnknownChannel,
  NotAuthenticated,
  ProtocolError,
  ServerFull,
};

using ClientToken = std::array<std::uint8_t, 16>;

struct Identity {
  std::uint32_t user_id = 0;
  std::string name;
  std::uint16_t discriminator = 0;
  std::optional<std::uint64_t> account_id;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct UserInfo {
  std::uint32_t id = 0;
  std::string name;
  std::uint16_t discriminator = 0;
  std::uint8_t channel_id = kNoChannel;
  Presence presence = Presence::Online;
  std::optional<std::uint64_t> account_id;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct Channel {
  std::uint8_t id = 0;
  std::string name;
  ChannelKind kind = ChannelKind::Voice;
  friend bool operator==(const Channel&, const Channel&) = default;
};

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

// Client-to-server message variants, in wire index order (0..17).
namespace client {

struct Hello {
  std::uint32_t version = PROTOCOL_VERSION;
  ClientToken client_token{};
  std::string name;
  std::optional<std::uint64_t> account_id;
  std::optional<std::string> admin_token;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct JoinChannel {
  std::uint8_t channel_id = 0;
  friend bool operator==(const JoinChannel&, const JoinChannel&) = default;
};
struct Ping {
  std::uint64_t nonce = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Goodbye {
  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};
struct SetEcho {
  bool enabled = false;
  friend bool operator==(const SetEcho&, const SetEcho&) = default;
};
struct SetPresence {
  Presence presence = Presence::Online;
  friend bool operator==(const SetPresence&, const SetPresence&) = default;
};
struct SubscribeChat {
  std::uint8_t channel_id = 0;
  friend bool operator==(const SubscribeChat&, const SubscribeChat&) = default;
};
struct UnsubscribeChat {
  std::uint8_t channel_id = 0;
  friend bool operator==(const UnsubscribeChat&, const UnsubscribeChat&) = default;
};
struct PostMessage {
  std::uint8_t channel_id = 0;
  std::optional<std::uint64_t> parent_id;
  std::string body;
  friend bool operator==(const PostMessage&, const PostMessage&) = default;
};
struct FetchHistory {
  std::uint8_t channel_id = 0;
  std::optional<std::uint64_t> before;
  std::uint16_t limit = 0;
  friend bool operator==(const FetchHistory&, const FetchHistory&) = default;
};
struct EditMessage {
  std::uint64_t id = 0;
  std::string body;
  friend bool operator==(const EditMessage&, const EditMessage&) = default;
};
struct DeleteMessage {
  std::uint64_t id = 0;
  friend bool operator==(const DeleteMessage&, const DeleteMessage&) = default;
};
struct CreateChannel {
  std::string name;
  ChannelKind kind = ChannelKind::Voice;
  friend bool operator==(const CreateChannel&, const CreateChannel&) = default;
};
struct EditChannel {
  std::uint8_t id = 0;
  std::string name;
  ChannelKind kind = ChannelKind::Voice;
  friend bool operator==(const EditChannel&, const EditChannel&) = default;
};
struct DeleteChannel {
  std::uint8_t id = 0;
  friend bool operator==(const DeleteChannel&, const DeleteChannel&) = default;
};
struct ReorderChannels {
  std::vector<std::uint8_t> ids;
  friend bool operator==(const ReorderChannels&, const ReorderChannels&) = default;
};
struct Kick {
  std::uint32_t user_id = 0;
  friend bool operator==(const Kick&, const Kick&) = default;
};
struct Ban {
  std::uint32_t user_id = 0;
  friend bool operator==(const Ban&, const Ban&) = default;
};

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
struct ChannelState {
  std::uint8_t channel_id = 0;
  std::vector<UserInfo> users;
  friend bool operator==(const ChannelState&, const ChannelState&) = default;
};
struct UserJoined {
  UserInfo user;
  friend bool operator==(const UserJoined&, const UserJoined&) = default;
};
struct UserLeft {
  std::uint32_t user_id = 0;
  std::uint8_t channel_id = 0;
  friend bool operator==(const UserLeft&, const UserLeft&) = default;
};
struct Pong {
  std::uint64_t nonce = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Error {
  ErrorCode code = ErrorCode::ProtocolError;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct PresenceChanged {
  std::uint32_t user_id = 0;
  Presence presence = Presence::Online;
  friend bool operator==(const PresenceChanged&, const PresenceChanged&) = default;
};
struct MessageHistory {
  std::uint8_t channel_id = 0;
  std::vector<ChatMessage> messages;
  bool has_more = false;
  friend bool operator==(const MessageHistory&, const MessageHistory&) = default;
};
struct MessagePosted {
  ChatMessage msg;
  friend bool operator==(const MessagePosted&, const MessagePosted&) = default;
};
struct MessageEdited {
  std::uint64_t id = 0;
  std::uint8_t channel_id = 0;
  std::string body;
  std::uint64_t edited_at_ms = 0;
  friend bool operator==(const MessageEdited&, const MessageEdited&) = default;
};
struct MessageDeleted {
  std::uint64_t id = 0;
  std::uint8_t channel_id = 0;
  std::uint64_t deleted_at_ms = 0;
  friend bool operator==(const MessageDeleted&, const MessageDeleted&) = default;
};
struct ChannelCreated {
  Channel channel;
  friend bool operator==(const ChannelCreated&, const ChannelCreated&) = default;
};
struct ChannelEdited {
  Channel channel;
  friend bool operator==(const ChannelEdited&, const ChannelEdited&) = default;
};
struct ChannelDeleted {
  std::uint8_t id = 0;
  friend bool operator==(const ChannelDeleted&, const ChannelDeleted&) = default;
};
struct ChannelsReordered {
  std::vector<std::uint8_t> ids;
  friend bool operator==(const ChannelsReordered&, const ChannelsReordered&) = default;
};
struct Kicked {
  std::string reason;
  friend bool operator==(const Kicked&, const Kicked&) = default;
};

}  // namespace server

using ServerMessage =
    std::variant<server::Welcome, server::ChannelState, server::UserJoined, server::UserLeft,
                 server::Pong, server::Error, server::PresenceChanged, server::MessageHistory,
                 server::MessagePosted, server::MessageEdited, server::MessageDeleted,
                 server::ChannelCreated, server::ChannelEdited, server::ChannelDeleted,
                 server::ChannelsReordered, server::Kicked>;

}  // namespace vl::protocol
