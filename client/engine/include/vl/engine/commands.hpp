#pragma once
// What the interface and the engine say to each other. The interface sends EngineCommand values, the
// engine answers with EngineEvent values; both travel over unbounded channels that never block a
// sender. Variant order is fixed (it is the order of the two tables every caller is built from).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vl/audio/device_list.hpp"
#include "vl/engine/connect_error.hpp"
#include "vl/protocol/records.hpp"
#include "vl/runtime/channel.hpp"

namespace vl::engine {

using protocol::Channel;
using protocol::ChannelKind;
using protocol::ChatMessage;
using protocol::Identity;
using protocol::Presence;
using protocol::Role;
using protocol::UserInfo;
using audio::DeviceEntry;

// The transmit mode; its value is the index the settings and the capture path use.
enum class PttMode : std::uint8_t { PushToTalk = 0, VoiceActivation = 1, AlwaysOn = 2 };

struct TransmitSettings {
  PttMode mode = PttMode::VoiceActivation;  // travels as its index, an unsigned 32-bit value
  float vad_threshold = 0.03f;       // compared with a frame's RMS loudness
  std::uint32_t hangover_frames = 20;  // quiet frames still sent after a loud one
  friend bool operator==(const TransmitSettings&, const TransmitSettings&) = default;
};

namespace cmd {
struct Connect {
  std::string server;
  std::string name;
  std::optional<std::string> admin_token;  // a secret: printed masked
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Disconnect {
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct JoinVoice {
  std::uint8_t channel_id = 0;
  friend bool operator==(const JoinVoice&, const JoinVoice&) = default;
};
struct SetTransmitMode {
  TransmitSettings settings;
  friend bool operator==(const SetTransmitMode&, const SetTransmitMode&) = default;
};
struct PttPressed {
  bool pressed = false;
  friend bool operator==(const PttPressed&, const PttPressed&) = default;
};
struct RefreshDevices {
  friend bool operator==(const RefreshDevices&, const RefreshDevices&) = default;
};
struct SetPttKey {
  std::string key;
  friend bool operator==(const SetPttKey&, const SetPttKey&) = default;
};
struct SetInputDevice {
  std::optional<std::string> name;  // absent: automatic choice
  friend bool operator==(const SetInputDevice&, const SetInputDevice&) = default;
};
struct SetOutputDevice {
  std::optional<std::string> name;  // absent: automatic choice
  friend bool operator==(const SetOutputDevice&, const SetOutputDevice&) = default;
};
struct SetEcho {
  bool enabled = false;
  friend bool operator==(const SetEcho&, const SetEcho&) = default;
};
struct SetPresence {
  Presence presence = Presence::Online;  // Online means automatic away
  friend bool operator==(const SetPresence&, const SetPresence&) = default;
};
struct SetAfkSeconds {
  std::uint64_t seconds = 0;  // 0: never away
  friend bool operator==(const SetAfkSeconds&, const SetAfkSeconds&) = default;
};
struct SetGlobalHotkey {
  bool enabled = false;
  friend bool operator==(const SetGlobalHotkey&, const SetGlobalHotkey&) = default;
};
struct Activity {
  friend bool operator==(const Activity&, const Activity&) = default;
};
struct SubscribeChat {
  std::uint8_t channel_id = 0;
  friend bool operator==(const SubscribeChat&, const SubscribeChat&) = default;
};
struct UnsubscribeChat {
  std::uint8_t channel_id = 0;
  friend bool operator==(const UnsubscribeChat&, const UnsubscribeChat&) = default;
};
struct PostChat {
  std::uint8_t channel_id = 0;
  std::optional<std::uint64_t> parent_id;
  std::string body;
  friend bool operator==(const PostChat&, const PostChat&) = default;
};
struct FetchHistory {
  std::uint8_t channel_id = 0;
  std::optional<std::uint64_t> before;
  std::uint16_t limit = 0;
  friend bool operator==(const FetchHistory&, const FetchHistory&) = default;
};
struct EditChat {
  std::uint64_t id = 0;
  std::string body;
  friend bool operator==(const EditChat&, const EditChat&) = default;
};
struct DeleteChat {
  std::uint64_t id = 0;
  friend bool operator==(const DeleteChat&, const DeleteChat&) = default;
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
struct SetUserVolume {
  std::uint32_t user_id = 0;
  float volume = 1.0f;
  friend bool operator==(const SetUserVolume&, const SetUserVolume&) = default;
};
struct SetUserMuted {
  std::uint32_t user_id = 0;
  bool muted = false;
  friend bool operator==(const SetUserMuted&, const SetUserMuted&) = default;
};
struct Kick {
  std::uint32_t user_id = 0;
  friend bool operator==(const Kick&, const Kick&) = default;
};
struct Ban {
  std::uint32_t user_id = 0;
  friend bool operator==(const Ban&, const Ban&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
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
struct Connected {
  Identity identity;
  Role role = Role::Member;
  std::vector<Channel> channels;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct ConnectFailed {
  ConnectErrorKind kind;
  friend bool operator==(const ConnectFailed&, const ConnectFailed&) = default;
};
struct Disconnected {
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct JoinedVoice {
  std::uint8_t channel_id = 0;
  friend bool operator==(const JoinedVoice&, const JoinedVoice&) = default;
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
struct Speaking {
  std::uint32_t user_id = 0;
  bool speaking = false;
  friend bool operator==(const Speaking&, const Speaking&) = default;
};
struct DeviceLists {
  std::vector<DeviceEntry> inputs;
  std::vector<DeviceEntry> outputs;
  friend bool operator==(const DeviceLists&, const DeviceLists&) = default;
};
struct PacketRates {
  std::uint64_t sent_per_s = 0;
  std::uint64_t recv_per_s = 0;
  friend bool operator==(const PacketRates&, const PacketRates&) = default;
};
struct PttKeyBound {
  std::string key;
  friend bool operator==(const PttKeyBound&, const PttKeyBound&) = default;
};
struct HotkeyUnavailable {
  std::string key;
  std::string detail;
  friend bool operator==(const HotkeyUnavailable&, const HotkeyUnavailable&) = default;
};
struct HotkeyNotice {
  std::string text;
  friend bool operator==(const HotkeyNotice&, const HotkeyNotice&) = default;
};
struct PresenceChanged {
  std::uint32_t user_id = 0;
  Presence presence = Presence::Online;
  friend bool operator==(const PresenceChanged&, const PresenceChanged&) = default;
};
struct MicLevel {
  float level = 0.0f;
  friend bool operator==(const MicLevel&, const MicLevel&) = default;
};
struct EchoState {
  bool enabled = false;
  friend bool operator==(const EchoState&, const EchoState&) = default;
};
struct Reconnecting {
  std::uint32_t attempt = 0;
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
struct Reconnected {
  friend bool operator==(const Reconnected&, const Reconnected&) = default;
};
struct ConnectionLost {
  std::string text;
  friend bool operator==(const ConnectionLost&, const ConnectionLost&) = default;
};
struct InputDeviceInUse {
  std::string name;
  friend bool operator==(const InputDeviceInUse&, const InputDeviceInUse&) = default;
};
struct OutputDeviceInUse {
  std::string name;
  friend bool operator==(const OutputDeviceInUse&, const OutputDeviceInUse&) = default;
};
struct MessageHistory {
  std::uint8_t channel_id = 0;
  std::vector<ChatMessage> messages;
  bool has_more = false;
  friend bool operator==(const MessageHistory&, const MessageHistory&) = default;
};
struct MessagePosted {
  ChatMessage message;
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
  std::uint8_t channel_id = 0;
  friend bool operator==(const ChannelDeleted&, const ChannelDeleted&) = default;
};
struct ChannelsReordered {
  std::vector<std::uint8_t> ids;
  friend bool operator==(const ChannelsReordered&, const ChannelsReordered&) = default;
};
struct Status {
  std::string text;
  friend bool operator==(const Status&, const Status&) = default;
};
}  // namespace ev

using EngineEvent =
    std::variant<ev::Connecting, ev::Connected, ev::ConnectFailed, ev::Disconnected,
                 ev::JoinedVoice, ev::ChannelState, ev::UserJoined, ev::UserLeft, ev::Speaking,
                 ev::DeviceLists, ev::PacketRates, ev::PttKeyBound, ev::HotkeyUnavailable,
                 ev::HotkeyNotice, ev::PresenceChanged, ev::MicLevel, ev::EchoState,
                 ev::Reconnecting, ev::Reconnected, ev::ConnectionLost, ev::InputDeviceInUse,
                 ev::OutputDeviceInUse, ev::MessageHistory, ev::MessagePosted, ev::MessageEdited,
                 ev::MessageDeleted, ev::ChannelCreated, ev::ChannelEdited, ev::ChannelDeleted,
                 ev::ChannelsReordered, ev::Status>;
static_assert(std::variant_size_v<EngineEvent> == 31);

// The two channels between the interface and the engine, both unbounded and multi-producer.
using CommandSender = runtime::Sender<EngineCommand>;
using CommandReceiver = runtime::Receiver<EngineCommand>;
using EventSender = runtime::Sender<EngineEvent>;
using EventReceiver = runtime::Receiver<EngineEvent>;

// What `main` hands to the engine thread, copied from the settings after the token step. The server
// address, display name and transmit settings arrive later as commands.
struct EngineStartSettings {
  CommandReceiver commands;
  EventSender events;
  std::string ptt_key;
  std::optional<std::string> input_device;   // absent: automatic choice
  std::optional<std::string> output_device;  // absent: automatic choice
  std::uint64_t afk_idle_seconds = 300;
  bool global_hotkey_enabled = false;
  Presence presence_manual = Presence::Online;
  protocol::ClientToken client_token{};  // a secret: printed masked
};

}  // namespace vl::engine
