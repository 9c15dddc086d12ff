#pragma once
// What the interface and the engine say to each other. The interface sends EngineCommand values,
// the engine answers with EngineEvent values; both travel over unbounded channels that never block
// a sender. Each variant lists its records in the order they are declared below.
// Each record's field list, beside it, gives its textual form (vl/engine/format.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vl/audio/device_list.hpp"
#include "vl/engine/connect_error.hpp"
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

// The transmit mode; its value is the index the settings and the capture path use.
enum class PttMode : std::uint8_t { PushToTalk = 0, VoiceActivation = 1, AlwaysOn = 2 };
// "PushToTalk", "VoiceActivation", "AlwaysOn"; any other index as always on.
std::string_view name(PttMode mode) noexcept;

// What an undelivered chat command was.
enum class ChatChange : std::uint8_t { Post = 0, Edit = 1, Delete = 2 };
// "Post", "Edit", "Delete".
std::string_view name(ChatChange change) noexcept;

// The hang-over the interface always asks for: 20 frames of 10 ms.
inline constexpr std::uint32_t kHangoverFrames = 20;

struct TransmitSettings {
  PttMode mode = PttMode::VoiceActivation;  // travels as its index, an unsigned 32-bit value
  float vad_threshold = 0.03f;              // compared with a frame's RMS loudness
  std::uint32_t hangover_frames = kHangoverFrames;  // quiet frames still sent after a loud one
  friend bool operator==(const TransmitSettings&, const TransmitSettings&) = default;
};
VL_DESCRIBE(TransmitSettings, VL_FIELD(mode), VL_FIELD(vad_threshold), VL_FIELD(hangover_frames));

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
struct JoinVoice {
  std::uint8_t channel_id = 0;
  friend bool operator==(const JoinVoice&, const JoinVoice&) = default;
};
VL_DESCRIBE(JoinVoice, VL_FIELD(channel_id));
struct SetTransmitMode {
  TransmitSettings settings;
  friend bool operator==(const SetTransmitMode&, const SetTransmitMode&) = default;
};
VL_DESCRIBE(SetTransmitMode, VL_FIELD(settings));
struct PttPressed {
  bool pressed = false;
  friend bool operator==(const PttPressed&, const PttPressed&) = default;
};
VL_DESCRIBE(PttPressed, VL_FIELD(pressed));
struct RefreshDevices {
  friend bool operator==(const RefreshDevices&, const RefreshDevices&) = default;
};
VL_DESCRIBE(RefreshDevices);
struct SetPttKey {
  std::string key;
  friend bool operator==(const SetPttKey&, const SetPttKey&) = default;
};
VL_DESCRIBE(SetPttKey, VL_FIELD(key));
struct SetInputDevice {
  std::optional<std::string> name;  // absent: automatic choice
  friend bool operator==(const SetInputDevice&, const SetInputDevice&) = default;
};
VL_DESCRIBE(SetInputDevice, VL_FIELD(name));
struct SetOutputDevice {
  std::optional<std::string> name;  // absent: automatic choice
  friend bool operator==(const SetOutputDevice&, const SetOutputDevice&) = default;
};
VL_DESCRIBE(SetOutputDevice, VL_FIELD(name));
struct SetEcho {
  bool enabled = false;
  friend bool operator==(const SetEcho&, const SetEcho&) = default;
};
VL_DESCRIBE(SetEcho, VL_FIELD(enabled));
struct SetPresence {
  Presence presence = Presence::Online;  // Online means automatic away
  friend bool operator==(const SetPresence&, const SetPresence&) = default;
};
VL_DESCRIBE(SetPresence, VL_FIELD(presence));
struct SetAfkSeconds {
  std::uint64_t seconds = 0;  // 0: never away
  friend bool operator==(const SetAfkSeconds&, const SetAfkSeconds&) = default;
};
VL_DESCRIBE(SetAfkSeconds, VL_FIELD(seconds));
struct SetGlobalHotkey {
  bool enabled = false;
  friend bool operator==(const SetGlobalHotkey&, const SetGlobalHotkey&) = default;
};
VL_DESCRIBE(SetGlobalHotkey, VL_FIELD(enabled));
struct Activity {
  friend bool operator==(const Activity&, const Activity&) = default;
};
VL_DESCRIBE(Activity);
struct SubscribeChat {
  std::uint8_t channel_id = 0;
  friend bool operator==(const SubscribeChat&, const SubscribeChat&) = default;
};
VL_DESCRIBE(SubscribeChat, VL_FIELD(channel_id));
struct UnsubscribeChat {
  std::uint8_t channel_id = 0;
  friend bool operator==(const UnsubscribeChat&, const UnsubscribeChat&) = default;
};
VL_DESCRIBE(UnsubscribeChat, VL_FIELD(channel_id));
struct PostChat {
  std::uint8_t channel_id = 0;
  std::optional<std::uint64_t> parent_id;
  std::string body;
  friend bool operator==(const PostChat&, const PostChat&) = default;
};
VL_DESCRIBE(PostChat, VL_FIELD(channel_id), VL_FIELD(parent_id), VL_FIELD(body));
struct FetchHistory {
  std::uint8_t channel_id = 0;
  std::optional<std::uint64_t> before;
  std::uint16_t limit = 0;
  friend bool operator==(const FetchHistory&, const FetchHistory&) = default;
};
VL_DESCRIBE(FetchHistory, VL_FIELD(channel_id), VL_FIELD(before), VL_FIELD(limit));
struct EditChat {
  std::uint64_t id = 0;
  std::string body;
  friend bool operator==(const EditChat&, const EditChat&) = default;
};
VL_DESCRIBE(EditChat, VL_FIELD(id), VL_FIELD(body));
struct DeleteChat {
  std::uint64_t id = 0;
  friend bool operator==(const DeleteChat&, const DeleteChat&) = default;
};
VL_DESCRIBE(DeleteChat, VL_FIELD(id));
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
struct ReorderChannels {
  std::vector<std::uint8_t> ids;
  friend bool operator==(const ReorderChannels&, const ReorderChannels&) = default;
};
VL_DESCRIBE(ReorderChannels, VL_FIELD(ids));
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
struct Kick {
  std::uint32_t user_id = 0;
  friend bool operator==(const Kick&, const Kick&) = default;
};
VL_DESCRIBE(Kick, VL_FIELD(user_id));
struct Ban {
  std::uint32_t user_id = 0;
  friend bool operator==(const Ban&, const Ban&) = default;
};
VL_DESCRIBE(Ban, VL_FIELD(user_id));
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
VL_DESCRIBE(Shutdown);
}  // namespace cmd

using EngineCommand =
    std::variant<cmd::Connect, cmd::Disconnect, cmd::JoinVoice, cmd::SetTransmitMode,
                 cmd::PttPressed, cmd::RefreshDevices, cmd::SetPttKey, cmd::SetInputDevice,
                 cmd::SetOutputDevice, cmd::SetEcho, cmd::SetPresence, cmd::SetAfkSeconds,
                 cmd::SetGlobalHotkey, cmd::Activity, cmd::SubscribeChat, cmd::UnsubscribeChat,
                 cmd::PostChat, cmd::FetchHistory, cmd::EditChat, cmd::DeleteChat,
                 cmd::CreateChannel, cmd::EditChannel, cmd::DeleteChannel, cmd::ReorderChannels,
                 cmd::SetUserVolume, cmd::SetUserMuted, cmd::Kick, cmd::Ban, cmd::Shutdown>;
static_assert(std::variant_size_v<EngineCommand> == 29);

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
struct UserLeft {
  std::uint32_t user_id = 0;
  std::uint8_t channel_id = 0;
  friend bool operator==(const UserLeft&, const UserLeft&) = default;
};
VL_DESCRIBE(UserLeft, VL_FIELD(user_id), VL_FIELD(channel_id));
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
struct PresenceChanged {
  std::uint32_t user_id = 0;
  Presence presence = Presence::Online;
  friend bool operator==(const PresenceChanged&, const PresenceChanged&) = default;
};
VL_DESCRIBE(PresenceChanged, VL_FIELD(user_id), VL_FIELD(presence));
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
struct MessageHistory {
  std::uint8_t channel_id = 0;
  std::vector<ChatMessage> messages;
  bool has_more = false;
  friend bool operator==(const MessageHistory&, const MessageHistory&) = default;
};
VL_DESCRIBE(MessageHistory, VL_FIELD(channel_id), VL_FIELD(messages), VL_FIELD(has_more));
struct MessagePosted {
  ChatMessage message;
  friend bool operator==(const MessagePosted&, const MessagePosted&) = default;
};
VL_DESCRIBE(MessagePosted, VL_FIELD(message));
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
  std::uint8_t channel_id = 0;
  friend bool operator==(const ChannelDeleted&, const ChannelDeleted&) = default;
};
VL_DESCRIBE(ChannelDeleted, VL_FIELD(channel_id));
struct ChannelsReordered {
  std::vector<std::uint8_t> ids;
  friend bool operator==(const ChannelsReordered&, const ChannelsReordered&) = default;
};
VL_DESCRIBE(ChannelsReordered, VL_FIELD(ids));
struct Status {
  std::string text;
  friend bool operator==(const Status&, const Status&) = default;
};
VL_DESCRIBE(Status, VL_FIELD(text));
// A chat post, edit or delete that did not reach the server for certain: its frame was not
// acknowledged when its connection was lost, or it never went out (taken while reconnecting, or
// after the session). Nothing sends it again. The body is what the user typed: never logged.
struct ChatUndelivered {
  std::uint8_t channel_id = 0;  // of the message for an edit or delete; 255 when it is not known
  std::string body;             // empty for a delete
  ChatChange change = ChatChange::Post;
  std::optional<std::uint64_t> message_id{};  // the edited or deleted message
  friend bool operator==(const ChatUndelivered&, const ChatUndelivered&) = default;
};
VL_DESCRIBE(ChatUndelivered, VL_FIELD(channel_id), VL_SECRET(body), VL_FIELD(change),
            VL_FIELD(message_id));
}  // namespace ev

using EngineEvent =
    std::variant<ev::Connecting, ev::Connected, ev::ConnectFailed, ev::Disconnected,
                 ev::JoinedVoice, ev::ChannelState, ev::UserJoined, ev::UserLeft, ev::Speaking,
                 ev::DeviceLists, ev::PacketRates, ev::PttKeyBound, ev::HotkeyUnavailable,
                 ev::HotkeyNotice, ev::PresenceChanged, ev::MicLevel, ev::EchoState,
                 ev::Reconnecting, ev::Reconnected, ev::ConnectionLost, ev::InputDeviceInUse,
                 ev::OutputDeviceInUse, ev::MessageHistory, ev::MessagePosted, ev::MessageEdited,
                 ev::MessageDeleted, ev::ChannelCreated, ev::ChannelEdited, ev::ChannelDeleted,
                 ev::ChannelsReordered, ev::Status, ev::ChatUndelivered>;
static_assert(std::variant_size_v<EngineEvent> == 32);

// The two channels between the interface and the engine, both unbounded and multi-producer.
using CommandSender = runtime::Sender<EngineCommand>;
using CommandReceiver = runtime::Receiver<EngineCommand>;
using EventSender = runtime::Sender<EngineEvent>;
using EventReceiver = runtime::Receiver<EngineEvent>;

}  // namespace vl::engine
