#include "vl/engine/format.hpp"

#include <fmt/format.h>

#include <iterator>

#include "vl/protocol/format.hpp"

namespace vl::engine {

namespace {

using Buf = fmt::memory_buffer;
using protocol::detail::kRedacted;

void append(Buf& out, bool v) { out.append(std::string_view(v ? "true" : "false")); }
void append(Buf& out, float v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void append(Buf& out, const std::string& v) { protocol::detail::append_quoted(out, v); }
void append(Buf& out, PttMode v) { out.append(name(v)); }
void append(Buf& out, const TransmitSettings& v);
void append(Buf& out, const DeviceEntry& v);
void append(Buf& out, const ConnectErrorKind& v) { out.append(connect_error_debug(v)); }
template <class T>
  requires std::is_integral_v<T>
void append(Buf& out, T v) {
  fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint64_t>(v));
}
// Protocol records and enumerations keep their own textual form.
template <class T>
  requires protocol::detail::Described<T> || protocol::detail::WireEnum<T>
void append(Buf& out, const T& v) {
  protocol::detail::append_value(out, v);
}
template <class T>
void append(Buf& out, const std::optional<T>& v) {
  if (!v) {
    out.append(std::string_view("None"));
    return;
  }
  out.append(std::string_view("Some("));
  append(out, *v);
  out.push_back(')');
}
template <class T>
void append(Buf& out, const std::vector<T>& v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out.append(std::string_view(", "));
    append(out, v[i]);
  }
  out.push_back(']');
}

// Writes "Name { a: 1, b: 2 }", or the bare name when no field follows.
class Record {
 public:
  Record(Buf& out, std::string_view name) : out_(out) { out_.append(name); }
  ~Record() {
    if (!first_) out_.append(std::string_view(" }"));
  }
  template <class T>
  Record& field(std::string_view name, const T& v) {
    start(name);
    append(out_, v);
    return *this;
  }
  // Only whether a value is there shows, never the value.
  template <class T>
  Record& secret(std::string_view name, const std::optional<T>& v) {
    start(name);
    if (!v) {
      out_.append(std::string_view("None"));
    } else {
      out_.append(std::string_view("Some("));
      protocol::detail::append_quoted(out_, kRedacted);
      out_.push_back(')');
    }
    return *this;
  }
  Record& secret(std::string_view name) {
    start(name);
    protocol::detail::append_quoted(out_, kRedacted);
    return *this;
  }

 private:
  void start(std::string_view name) {
    out_.append(std::string_view(first_ ? " { " : ", "));
    first_ = false;
    out_.append(name);
    out_.append(std::string_view(": "));
  }
  Buf& out_;
  bool first_ = true;
};

void append(Buf& out, const TransmitSettings& v) {
  Record(out, "TransmitSettings")
      .field("mode", v.mode)
      .field("vad_threshold", v.vad_threshold)
      .field("hangover_frames", v.hangover_frames);
}

void append(Buf& out, const DeviceEntry& v) {
  Record(out, "DeviceEntry")
      .field("name", v.name)
      .field("is_default", v.is_default)
      .field("supports_48k", v.supports_48k)
      .field("is_output", v.is_output);
}

// Commands.
void fields(Record& r, const cmd::Connect& v) {
  r.field("server", v.server).field("name", v.name).secret("admin_token", v.admin_token);
}
void fields(Record& r, const cmd::JoinVoice& v) { r.field("channel_id", v.channel_id); }
void fields(Record& r, const cmd::SetTransmitMode& v) { r.field("settings", v.settings); }
void fields(Record& r, const cmd::PttPressed& v) { r.field("pressed", v.pressed); }
void fields(Record& r, const cmd::SetPttKey& v) { r.field("key", v.key); }
void fields(Record& r, const cmd::SetInputDevice& v) { r.field("name", v.name); }
void fields(Record& r, const cmd::SetOutputDevice& v) { r.field("name", v.name); }
void fields(Record& r, const cmd::SetEcho& v) { r.field("enabled", v.enabled); }
void fields(Record& r, const cmd::SetPresence& v) { r.field("presence", v.presence); }
void fields(Record& r, const cmd::SetAfkSeconds& v) { r.field("seconds", v.seconds); }
void fields(Record& r, const cmd::SetGlobalHotkey& v) { r.field("enabled", v.enabled); }
void fields(Record& r, const cmd::SubscribeChat& v) { r.field("channel_id", v.channel_id); }
void fields(Record& r, const cmd::UnsubscribeChat& v) { r.field("channel_id", v.channel_id); }
void fields(Record& r, const cmd::PostChat& v) {
  r.field("channel_id", v.channel_id).field("parent_id", v.parent_id).field("body", v.body);
}
void fields(Record& r, const cmd::FetchHistory& v) {
  r.field("channel_id", v.channel_id).field("before", v.before).field("limit", v.limit);
}
void fields(Record& r, const cmd::EditChat& v) { r.field("id", v.id).field("body", v.body); }
void fields(Record& r, const cmd::DeleteChat& v) { r.field("id", v.id); }
void fields(Record& r, const cmd::CreateChannel& v) { r.field("name", v.name).field("kind", v.kind); }
void fields(Record& r, const cmd::EditChannel& v) {
  r.field("id", v.id).field("name", v.name).field("kind", v.kind);
}
void fields(Record& r, const cmd::DeleteChannel& v) { r.field("id", v.id); }
void fields(Record& r, const cmd::ReorderChannels& v) { r.field("ids", v.ids); }
void fields(Record& r, const cmd::SetUserVolume& v) {
  r.field("user_id", v.user_id).field("volume", v.volume);
}
void fields(Record& r, const cmd::SetUserMuted& v) {
  r.field("user_id", v.user_id).field("muted", v.muted);
}
void fields(Record& r, const cmd::Kick& v) { r.field("user_id", v.user_id); }
void fields(Record& r, const cmd::Ban& v) { r.field("user_id", v.user_id); }

// Events.
void fields(Record& r, const ev::Connected& v) {
  r.field("identity", v.identity).field("role", v.role).field("channels", v.channels);
}
void fields(Record& r, const ev::ConnectFailed& v) { r.field("kind", v.kind); }
void fields(Record& r, const ev::JoinedVoice& v) { r.field("channel_id", v.channel_id); }
void fields(Record& r, const ev::ChannelState& v) {
  r.field("channel_id", v.channel_id).field("users", v.users);
}
void fields(Record& r, const ev::UserJoined& v) { r.field("user", v.user); }
void fields(Record& r, const ev::UserLeft& v) {
  r.field("user_id", v.user_id).field("channel_id", v.channel_id);
}
void fields(Record& r, const ev::Speaking& v) {
  r.field("user_id", v.user_id).field("speaking", v.speaking);
}
void fields(Record& r, const ev::DeviceLists& v) {
  r.field("inputs", v.inputs).field("outputs", v.outputs);
}
void fields(Record& r, const ev::PacketRates& v) {
  r.field("sent_per_s", v.sent_per_s).field("recv_per_s", v.recv_per_s);
}
void fields(Record& r, const ev::PttKeyBound& v) { r.field("key", v.key); }
void fields(Record& r, const ev::HotkeyUnavailable& v) {
  r.field("key", v.key).field("detail", v.detail);
}
void fields(Record& r, const ev::HotkeyNotice& v) { r.field("text", v.text); }
void fields(Record& r, const ev::PresenceChanged& v) {
  r.field("user_id", v.user_id).field("presence", v.presence);
}
void fields(Record& r, const ev::MicLevel& v) { r.field("level", v.level); }
void fields(Record& r, const ev::EchoState& v) { r.field("enabled", v.enabled); }
void fields(Record& r, const ev::Reconnecting& v) { r.field("attempt", v.attempt); }
void fields(Record& r, const ev::ConnectionLost& v) { r.field("text", v.text); }
void fields(Record& r, const ev::InputDeviceInUse& v) { r.field("name", v.name); }
void fields(Record& r, const ev::OutputDeviceInUse& v) { r.field("name", v.name); }
void fields(Record& r, const ev::MessageHistory& v) {
  r.field("channel_id", v.channel_id).field("messages", v.messages).field("has_more", v.has_more);
}
void fields(Record& r, const ev::MessagePosted& v) { r.field("message", v.message); }
void fields(Record& r, const ev::MessageEdited& v) {
  r.field("id", v.id)
      .field("channel_id", v.channel_id)
      .field("body", v.body)
      .field("edited_at_ms", v.edited_at_ms);
}
void fields(Record& r, const ev::MessageDeleted& v) {
  r.field("id", v.id).field("channel_id", v.channel_id).field("deleted_at_ms", v.deleted_at_ms);
}
void fields(Record& r, const ev::ChannelCreated& v) { r.field("channel", v.channel); }
void fields(Record& r, const ev::ChannelEdited& v) { r.field("channel", v.channel); }
void fields(Record& r, const ev::ChannelDeleted& v) { r.field("channel_id", v.channel_id); }
void fields(Record& r, const ev::ChannelsReordered& v) { r.field("ids", v.ids); }
void fields(Record& r, const ev::Status& v) { r.field("text", v.text); }
// Variants without payload.
template <class T>
void fields(Record&, const T&) {}

constexpr std::string_view kCommandNames[] = {
    "Connect",        "Disconnect",      "JoinVoice",       "SetTransmitMode", "PttPressed",
    "RefreshDevices", "SetPttKey",       "SetInputDevice",  "SetOutputDevice", "SetEcho",
    "SetPresence",    "SetAfkSeconds",   "SetGlobalHotkey", "Activity",        "SubscribeChat",
    "UnsubscribeChat", "PostChat",       "FetchHistory",    "EditChat",        "DeleteChat",
    "CreateChannel",  "EditChannel",     "DeleteChannel",   "ReorderChannels", "SetUserVolume",
    "SetUserMuted",   "Kick",            "Ban",             "Shutdown",
};
static_assert(std::size(kCommandNames) == std::variant_size_v<EngineCommand>);

constexpr std::string_view kEventNames[] = {
    "Connecting",        "Connected",        "ConnectFailed",    "Disconnected",
    "JoinedVoice",       "ChannelState",     "UserJoined",       "UserLeft",
    "Speaking",          "DeviceLists",      "PacketRates",      "PttKeyBound",
    "HotkeyUnavailable", "HotkeyNotice",     "PresenceChanged",  "MicLevel",
    "EchoState",         "Reconnecting",     "Reconnected",      "ConnectionLost",
    "InputDeviceInUse",  "OutputDeviceInUse", "MessageHistory",  "MessagePosted",
    "MessageEdited",     "MessageDeleted",   "ChannelCreated",   "ChannelEdited",
    "ChannelDeleted",    "ChannelsReordered", "Status",
};
static_assert(std::size(kEventNames) == std::variant_size_v<EngineEvent>);

template <class V>
std::string variant_text(const V& v, const std::string_view* names) {
  Buf out;
  {
    Record r(out, names[v.index()]);
    std::visit([&](const auto& alt) { fields(r, alt); }, v);
  }
  return fmt::to_string(out);
}

}  // namespace

std::string_view name(PttMode mode) noexcept {
  switch (mode) {
    case PttMode::PushToTalk:
      return "PushToTalk";
    case PttMode::VoiceActivation:
      return "VoiceActivation";
    case PttMode::AlwaysOn:
      return "AlwaysOn";
  }
  return "AlwaysOn";  // any other index transmits as always on
}

std::string textual(const EngineCommand& command) { return variant_text(command, kCommandNames); }
std::string textual(const EngineEvent& event) { return variant_text(event, kEventNames); }

std::string textual(const EngineStartSettings& s) {
  Buf out;
  {
    Record r(out, "EngineStartSettings");
    r.field("ptt_key", s.ptt_key)
        .field("input_device", s.input_device)
        .field("output_device", s.output_device)
        .field("afk_idle_seconds", s.afk_idle_seconds)
        .field("global_hotkey_enabled", s.global_hotkey_enabled)
        .field("presence_manual", s.presence_manual)
        .secret("client_token");
  }
  return fmt::to_string(out);
}

std::string textual(const TransmitSettings& settings) {
  Buf out;
  append(out, settings);
  return fmt::to_string(out);
}

}  // namespace vl::engine
