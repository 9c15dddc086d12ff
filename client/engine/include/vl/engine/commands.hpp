#pragma once
// What the interface and the engine say to each other. The interface sends EngineCommand values,
// the engine answers with EngineEvent values; both travel over unbounded channels that never block
// a sender. Each variant lists its records in the order they are declared below.
// Each record's field list, beside it, gives its textual form (vl/engine/format.hpp).
//
// A command that the session sends on as it is, and an event that a server message carries as it
// is, is that protocol record; where the engine names it apart, it is the record under the
// engine's name (derived from it, adding nothing but the chat commands' ChatRef), which converts
// to the record by slicing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vl/audio/device_list.hpp"
#include "vl/engine/connect_error.hpp"
#include "vl/engine/settings.hpp"
#include "vl/protocol/describe.hpp"
#include "vl/protocol/records.hpp"
#include "vl/runtime/channel.hpp"

namespace vl::engine {

using audio::DeviceEntry;
using protocol::Channel;
using protocol::ChannelKind;
using protocol::ChatMessage;
using protocol::Identity;
using protocol::Presence;
using protocol::Role;
using protocol::UserInfo;

// What an undelivered chat command was.
enum class ChatChange : std::uint8_t { Post = 0, Edit = 1, Delete = 2 };
// "Post", "Edit", "Delete".
std::string_view name(ChatChange change) noexcept;

// The number the interface gives each post, edit and delete, never sent to the server: the
// engine's reports about that command carry it back.
using ChatRef = std::uint64_t;

namespace cmd {
struct Connect {
  std::string server;
  std::string name;
  std::optional<std::string> admin_token;  // a secret: printed masked
  friend bool operator==(const Connect&, const Connect&) = default;
};
VL_DESCRIBE(Connect, VL_FIELD(server), VL_FIELD(name), VL_SECRET(admin_token));
struct Disconnect {
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
VL_DESCRIBE(Disconnect);
struct JoinVoice : protocol::client::JoinChannel {};
VL_DESCRIBE_AS(JoinVoice, protocol::client::JoinChannel);
// The engine's settings, whole, as the interface now wants them: the engine carries out what
// each field that differs from its own sets off (settings_effects), then holds the record.
struct ApplySettings {
  EngineSettings settings;
  friend bool operator==(const ApplySettings&, const ApplySettings&) = default;
};
VL_DESCRIBE(ApplySettings, VL_FIELD(settings));
struct PttPressed {
  bool pressed = false;
  friend bool operator==(const PttPressed&, const PttPressed&) = default;
};
VL_DESCRIBE(PttPressed, VL_FIELD(pressed));
struct RefreshDevices {
  friend bool operator==(const RefreshDevices&, const RefreshDevices&) = default;
};
VL_DESCRIBE(RefreshDevices);
using protocol::client::SetEcho;
struct Activity {
  friend bool operator==(const Activity&, const Activity&) = default;
};
VL_DESCRIBE(Activity);
using protocol::client::SubscribeChat;
using protocol::client::UnsubscribeChat;
struct PostChat : protocol::client::PostMessage {
  ChatRef ref = 0;
  friend bool operator==(const PostChat&, const PostChat&) = default;
};
VL_DESCRIBE(PostChat, VL_FIELD(channel_id), VL_FIELD(parent_id), VL_FIELD(body), VL_FIELD(ref));
using protocol::client::FetchHistory;
struct EditChat : protocol::client::EditMessage {
  ChatRef ref = 0;
  friend bool operator==(const EditChat&, const EditChat&) = default;
};
VL_DESCRIBE(EditChat, VL_FIELD(id), VL_FIELD(body), VL_FIELD(ref));
struct DeleteChat : protocol::client::DeleteMessage {
  ChatRef ref = 0;
  friend bool operator==(const DeleteChat&, const DeleteChat&) = default;
};
VL_DESCRIBE(DeleteChat, VL_FIELD(id), VL_FIELD(ref));
using protocol::client::CreateChannel;
using protocol::client::DeleteChannel;
using protocol::client::EditChannel;
using protocol::client::ReorderChannels;
struct SetUserVolume {
  std::uint32_t user_id = 0;
  float volume = 1.0f;
  friend bool operator==(const SetUserVolume&, const SetUserVolume&) = default;
};
VL_DESCRIBE(SetUserVolume, VL_FIELD(user_id), VL_FIELD(volume));
struct SetUserMuted {
  std::uint32_t user_id = 0;
  bool muted = false;
  friend bool operator==(const SetUserMuted&, const SetUserMuted&) = default;
};
VL_DESCRIBE(SetUserMuted, VL_FIELD(user_id), VL_FIELD(muted));
using protocol::client::Ban;
using protocol::client::Kick;
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
VL_DESCRIBE(Shutdown);
}  // namespace cmd

using EngineCommand =
    std::variant<cmd::Connect, cmd::Disconnect, cmd::JoinVoice, cmd::ApplySettings, cmd::PttPressed,
                 cmd::RefreshDevices, cmd::SetEcho, cmd::Activity, cmd::SubscribeChat,
                 cmd::UnsubscribeChat, cmd::PostChat, cmd::FetchHistory, cmd::EditChat,
                 cmd::DeleteChat, cmd::CreateChannel, cmd::EditChannel, cmd::DeleteChannel,
                 cmd::ReorderChannels, cmd::SetUserVolume, cmd::SetUserMuted, cmd::Kick, cmd::Ban,
                 cmd::Shutdown>;
static_assert(std::variant_size_v<EngineCommand> == 23);

namespace ev {
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
VL_DESCRIBE(Connecting);
struct Connected {
  Identity identity;
  Role role = Role::Member;
  std::vector<Channel> channels;
  friend bool operator==(const Connected&, const Connected&) = default;
};
VL_DESCRIBE(Connected, VL_FIELD(identity), VL_FIELD(role), VL_FIELD(channels));
struct ConnectFailed {
  ConnectErrorKind kind;
  friend bool operator==(const ConnectFailed&, const ConnectFailed&) = default;
};
VL_DESCRIBE(ConnectFailed, VL_FIELD(kind));
struct Disconnected {
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
VL_DESCRIBE(Disconnected);
struct JoinedVoice {
  std::uint8_t channel_id = 0;
  friend bool operator==(const JoinedVoice&, const JoinedVoice&) = default;
};
VL_DESCRIBE(JoinedVoice, VL_FIELD(channel_id));
using protocol::server::ChannelState;
using protocol::server::UserJoined;
using protocol::server::UserLeft;
struct Speaking {
  std::uint32_t user_id = 0;
  bool speaking = false;
  friend bool operator==(const Speaking&, const Speaking&) = default;
};
VL_DESCRIBE(Speaking, VL_FIELD(user_id), VL_FIELD(speaking));
struct DeviceLists {
  std::vector<DeviceEntry> inputs;
  std::vector<DeviceEntry> outputs;
  friend bool operator==(const DeviceLists&, const DeviceLists&) = default;
};
VL_DESCRIBE(DeviceLists, VL_FIELD(inputs), VL_FIELD(outputs));
struct PacketRates {
  std::uint64_t sent_per_s = 0;
  std::uint64_t recv_per_s = 0;
  friend bool operator==(const PacketRates&, const PacketRates&) = default;
};
VL_DESCRIBE(PacketRates, VL_FIELD(sent_per_s), VL_FIELD(recv_per_s));
struct PttKeyBound {
  std::string key;
  friend bool operator==(const PttKeyBound&, const PttKeyBound&) = default;
};
VL_DESCRIBE(PttKeyBound, VL_FIELD(key));
struct HotkeyUnavailable {
  std::string key;
  std::string detail;
  friend bool operator==(const HotkeyUnavailable&, const HotkeyUnavailable&) = default;
};
VL_DESCRIBE(HotkeyUnavailable, VL_FIELD(key), VL_FIELD(detail));
struct HotkeyNotice {
  std::string text;
  friend bool operator==(const HotkeyNotice&, const HotkeyNotice&) = default;
};
VL_DESCRIBE(HotkeyNotice, VL_FIELD(text));
using protocol::server::PresenceChanged;
struct MicLevel {
  float level = 0.0f;
  friend bool operator==(const MicLevel&, const MicLevel&) = default;
};
VL_DESCRIBE(MicLevel, VL_FIELD(level));
struct EchoState {
  bool enabled = false;
  friend bool operator==(const EchoState&, const EchoState&) = default;
};
VL_DESCRIBE(EchoState, VL_FIELD(enabled));
struct Reconnecting {
  std::uint32_t attempt = 0;
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
VL_DESCRIBE(Reconnecting, VL_FIELD(attempt));
struct Reconnected {
  friend bool operator==(const Reconnected&, const Reconnected&) = default;
};
VL_DESCRIBE(Reconnected);
struct ConnectionLost {
  std::string text;
  friend bool operator==(const ConnectionLost&, const ConnectionLost&) = default;
};
VL_DESCRIBE(ConnectionLost, VL_FIELD(text));
struct InputDeviceInUse {
  std::string name;
  friend bool operator==(const InputDeviceInUse&, const InputDeviceInUse&) = default;
};
VL_DESCRIBE(InputDeviceInUse, VL_FIELD(name));
struct OutputDeviceInUse {
  std::string name;
  friend bool operator==(const OutputDeviceInUse&, const OutputDeviceInUse&) = default;
};
VL_DESCRIBE(OutputDeviceInUse, VL_FIELD(name));
using protocol::server::MessageHistory;
struct MessagePosted : protocol::server::MessagePosted {};
VL_DESCRIBE_AS(MessagePosted, protocol::server::MessagePosted, VL_FIELD_AS(message, msg));
using protocol::server::ChannelCreated;
using protocol::server::ChannelEdited;
using protocol::server::MessageDeleted;
using protocol::server::MessageEdited;
struct ChannelDeleted : protocol::server::ChannelDeleted {};
VL_DESCRIBE_AS(ChannelDeleted, protocol::server::ChannelDeleted, VL_FIELD_AS(channel_id, id));
using protocol::server::ChannelsReordered;
struct Status {
  std::string text;
  friend bool operator==(const Status&, const Status&) = default;
};
VL_DESCRIBE(Status, VL_FIELD(text));
// A chat post, edit or delete the server did not answer as done: it was not answered when its
// connection ended, its answer went missing, it never went out (held through a reconnect, or
// taken after the session), or the server refused it (`refused`). Nothing sends it again. The
// body is what the user typed: never logged.
struct ChatUndelivered {
  std::uint8_t channel_id = 0;  // of the message for an edit or delete; 255 when it is not known
  std::string body;             // empty for a delete
  ChatChange change = ChatChange::Post;
  std::optional<std::uint64_t> message_id{};  // the edited or deleted message
  ChatRef ref = 0;
  std::optional<std::string> refused{};  // the server's error, "{code}: {text}", when it said no
  friend bool operator==(const ChatUndelivered&, const ChatUndelivered&) = default;
};
VL_DESCRIBE(ChatUndelivered, VL_FIELD(channel_id), VL_SECRET(body), VL_FIELD(change),
            VL_FIELD(message_id), VL_FIELD(ref), VL_FIELD(refused));
// A chat post, edit or delete the server has carried out.
struct ChatDelivered {
  ChatRef ref = 0;
  friend bool operator==(const ChatDelivered&, const ChatDelivered&) = default;
};
VL_DESCRIBE(ChatDelivered, VL_FIELD(ref));
}  // namespace ev

using EngineEvent =
    std::variant<ev::Connecting, ev::Connected, ev::ConnectFailed, ev::Disconnected,
                 ev::JoinedVoice, ev::ChannelState, ev::UserJoined, ev::UserLeft, ev::Speaking,
                 ev::DeviceLists, ev::PacketRates, ev::PttKeyBound, ev::HotkeyUnavailable,
                 ev::HotkeyNotice, ev::PresenceChanged, ev::MicLevel, ev::EchoState,
                 ev::Reconnecting, ev::Reconnected, ev::ConnectionLost, ev::InputDeviceInUse,
                 ev::OutputDeviceInUse, ev::MessageHistory, ev::MessagePosted, ev::MessageEdited,
                 ev::MessageDeleted, ev::ChannelCreated, ev::ChannelEdited, ev::ChannelDeleted,
                 ev::ChannelsReordered, ev::Status, ev::ChatUndelivered, ev::ChatDelivered>;
static_assert(std::variant_size_v<EngineEvent> == 33);

namespace detail {
template <class Record, class... Events>
constexpr std::size_t carrier_index(const std::variant<Events...>*) {
  constexpr bool carries[] = {std::is_base_of_v<Record, Events>...};
  for (std::size_t i = 0; i < sizeof...(Events); ++i) {
    if (carries[i]) return i;
  }
  return sizeof...(Events);
}
template <class Record>
inline constexpr std::size_t kCarrierIndex =
    carrier_index<Record>(static_cast<const EngineEvent*>(nullptr));
}  // namespace detail

// A server record that some event carries as it came: the session forwards it as that event,
// after what it learns of it itself, without a handler of its own.
template <class Record>
concept Forwarded = detail::kCarrierIndex<Record> < std::variant_size_v<EngineEvent>;
// The event that carries a forwarded record: the record itself, or it under the engine's name.
template <Forwarded Record>
using EventOf = std::variant_alternative_t<detail::kCarrierIndex<Record>, EngineEvent>;

// The two channels between the interface and the engine, both unbounded and multi-producer.
using CommandSender = runtime::Sender<EngineCommand>;
using CommandReceiver = runtime::Receiver<EngineCommand>;
using EventSender = runtime::Sender<EngineEvent>;
using EventReceiver = runtime::Receiver<EngineEvent>;

// What `main` hands to the engine thread: the engine's share of the settings, the identity token
// made from them and the engine's ends of the two channels.
struct EngineStartSettings {
  CommandReceiver commands;
  EventSender events;
  EngineSettings settings;
  protocol::ClientToken client_token{};  // a secret: printed masked
};
// The channels are left out of the textual form.
VL_DESCRIBE(EngineStartSettings, VL_OMITTED(commands), VL_OMITTED(events), VL_FIELD(settings),
            VL_SECRET(client_token));

}  // namespace vl::engine
