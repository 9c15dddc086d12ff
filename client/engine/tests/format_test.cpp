/*
 * Pins, character for character, the text in which engine commands, events, start settings and
 * transmit settings are printed, so a change to a formatter fails here. The command and event
 * tables pair a value with its expected text and pass it through one shared helper, while a flag
 * per variant index records which alternatives had a row. Once the loop is done the flags are
 * checked: a new command without a row fails, and so does a new event unless it is also a server
 * message. Tokens and undelivered chat text must show up as a placeholder.
 */
#include "vl/engine/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "vl/engine/settings.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::engine {
namespace {

// Every way a command or event reaches a log: the variant, its alternative alone, textual().
template <class Variant>
void expect_printed(const Variant& v, std::string_view want) {
  EXPECT_EQ(fmt::format("{}", v), want);
  EXPECT_EQ(textual(v), want);
  // The visit unwraps the variant, so the alternative's own formatter runs. Its text must equal
  // the variant's, which means the variant adds no wrapper or index of its own.
  EXPECT_EQ(std::visit([](const auto& alt) { return fmt::format("{}", alt); }, v), want);
}

TEST(EngineFormat, SecretsAreMasked) {
  // The token contains a word that appears nowhere else in the command, so finding it in the
  // output can only mean the token leaked.
  const EngineCommand connect = cmd::Connect{"host:5000", "anna", "s3cret-admin"};
  const std::string text = fmt::format("{}", connect);
  // Masking keeps the difference between a token that is set and one that is not: Some with a
  // placeholder here, a plain None in the check further down.
  EXPECT_EQ(text,
            "Connect { server: \"host:5000\", name: \"anna\", admin_token: Some(\"<redacted>\") }");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(fmt::format("{}", cmd::Connect{"h", "n", std::nullopt}),
            "Connect { server: \"h\", name: \"n\", admin_token: None }");

  EngineStartSettings s;
  s.settings.ptt_key = "Backslash";
  // One repeated byte makes a leak easy to search for in either notation: 0xAB is 171 in decimal,
  // and two neighbouring bytes read abab in lowercase hex.
  s.client_token.fill(0xAB);
  const std::string start = fmt::format("{}", s);
  EXPECT_EQ(start,
            "EngineStartSettings { settings: EngineSettings { ptt_mode: VoiceActivation, ptt_key: "
            "\"Backslash\", vad_threshold: 0.03, input_device: None, output_device: None, "
            "presence_manual: Online, afk_idle_seconds: 300, global_hotkey_enabled: false }, "
            "client_token: \"<redacted>\" }");
  // Would match if the token were printed as a list of decimal bytes. EXPECT checks do not stop
  // the test, so this one still tells whether the token leaked when the full comparison above has
  // failed.
  EXPECT_EQ(start.find("171"), std::string::npos);
  EXPECT_EQ(start.find("abab"), std::string::npos);
  EXPECT_EQ(textual(s), start);

  // An all-zero token is masked too, and every other field shows.
  EngineStartSettings set;
  // All eight settings differ from those printed above, and both devices are now set, so a
  // formatter that ignored a field or always wrote None would be caught.
  set.settings.ptt_mode = PttMode::AlwaysOn;
  // The float has to print in its shortest form, 0.01. Widened to double before formatting it
  // would come out as 0.009999999776482582.
  set.settings.vad_threshold = 0.01f;
  set.settings.ptt_key = "F12";
  set.settings.input_device = "pulse";
  set.settings.output_device = "hw:1,0";
  set.settings.afk_idle_seconds = 0;
  set.settings.global_hotkey_enabled = true;
  set.settings.presence_manual = Presence::Dnd;
  EXPECT_EQ(
      fmt::format("{}", set),
      "EngineStartSettings { settings: EngineSettings { ptt_mode: AlwaysOn, ptt_key: \"F12\", "
      "vad_threshold: 0.01, input_device: Some(\"pulse\"), output_device: Some(\"hw:1,0\"), "
      "presence_manual: Dnd, afk_idle_seconds: 0, global_hotkey_enabled: true }, "
      "client_token: \"<redacted>\" }");
}

TEST(EngineFormat, EveryCommand) {
  struct Case {
    EngineCommand command;
    // Views a string literal, which lives as long as the program, so a row owns no text.
    std::string_view want;
  };
  // Rows favour values that are easy to print wrongly. Quotes, backslashes and newlines are
  // escaped while the ë stays as it is, 18446744073709551615 is the top of an unsigned 64-bit
  // number, and a volume of 1.0f prints as 1. ApplySettings also shows that ptt_key is printed
  // before vad_threshold although the initialiser, which must follow declaration order, names them
  // the other way round.
  const Case cases[] = {
      {cmd::Connect{"[::1]:5000", "Zoë \"Z\"", std::nullopt},
       "Connect { server: \"[::1]:5000\", name: \"Zoë \\\"Z\\\"\", admin_token: None }"},
      {cmd::Disconnect{}, "Disconnect"},
      {cmd::JoinVoice{255}, "JoinVoice { channel_id: 255 }"},
      {cmd::ApplySettings{{.ptt_mode = PttMode::PushToTalk,
                           .vad_threshold = 0.05f,
                           .ptt_key = "F12",
                           .input_device = std::nullopt,
                           .output_device = "hw:1,0",
                           .presence_manual = Presence::Afk,
                           .afk_idle_seconds = 18446744073709551615ull,
                           .global_hotkey_enabled = true}},
       "ApplySettings { settings: EngineSettings { ptt_mode: PushToTalk, ptt_key: \"F12\", "
       "vad_threshold: 0.05, input_device: None, output_device: Some(\"hw:1,0\"), "
       "presence_manual: Afk, afk_idle_seconds: 18446744073709551615, global_hotkey_enabled: "
       "true } }"},
      {cmd::PttPressed{true}, "PttPressed { pressed: true }"},
      {cmd::RefreshDevices{}, "RefreshDevices"},
      {cmd::SetEcho{false}, "SetEcho { enabled: false }"},
      {cmd::Activity{}, "Activity"},
      {cmd::SubscribeChat{1}, "SubscribeChat { channel_id: 1 }"},
      {cmd::UnsubscribeChat{0}, "UnsubscribeChat { channel_id: 0 }"},
      {cmd::PostChat{{3, 9, "hi\n"}, 12},
       "PostChat { channel_id: 3, parent_id: Some(9), body: \"hi\\n\", ref: 12 }"},
      {cmd::FetchHistory{1, std::nullopt, 50},
       "FetchHistory { channel_id: 1, before: None, limit: 50 }"},
      {cmd::EditChat{{5, "neu\\"}, 13}, "EditChat { id: 5, body: \"neu\\\\\", ref: 13 }"},
      {cmd::DeleteChat{{5}, 14}, "DeleteChat { id: 5, ref: 14 }"},
      {cmd::CreateChannel{"news", ChannelKind::Threaded},
       "CreateChannel { name: \"news\", kind: Threaded }"},
      {cmd::EditChannel{2, "talk", ChannelKind::Voice},
       "EditChannel { id: 2, name: \"talk\", kind: Voice }"},
      {cmd::DeleteChannel{2}, "DeleteChannel { id: 2 }"},
      {cmd::ReorderChannels{{2, 1}}, "ReorderChannels { ids: [2, 1] }"},
      {cmd::SetUserVolume{7, 1.0f}, "SetUserVolume { user_id: 7, volume: 1 }"},
      {cmd::SetUserMuted{7, true}, "SetUserMuted { user_id: 7, muted: true }"},
      {cmd::Kick{7}, "Kick { user_id: 7 }"},
      {cmd::Ban{4294967295u}, "Ban { user_id: 4294967295 }"},
      {cmd::Shutdown{}, "Shutdown"},
  };
  // One flag per alternative, sized from the variant itself, so the table's completeness is
  // measured against the type and not against a number kept by hand.
  std::vector<bool> seen(std::variant_size_v<EngineCommand>);
  for (const Case& c : cases) {
    seen[c.command.index()] = true;
    expect_printed(c.command, c.want);
  }
  // Fails when the variant gains a command and the table does not. Two rows for the same command
  // do no harm, as they set the same flag.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a command has no row";
}

TEST(EngineFormat, EveryEvent) {
  // Shared by the rows that need a filled-in user. Its last value, 12, is the account id and
  // prints as Some(12); the default user in the UserJoined row covers None.
  const UserInfo zoe{7, "Zoë", 4711, 3, Presence::Afk, 12};
  // Has no edit time but a deletion time of 1200, so one message shows both None and Some among
  // its optional times.
  const ChatMessage chat{9, 2, 4, 7, "Zoë", "hi", 1000, std::nullopt, 1200};
  struct Case {
    EngineEvent event;
    std::string_view want;
  };
  const Case cases[] = {
      {ev::Connecting{}, "Connecting"},
      {ev::Connected{Identity{7, "Zoë", 4711, std::nullopt},
                     Role::Admin,
                     {Channel{0, "general", ChannelKind::Voice}}},
       "Connected { identity: Identity { user_id: 7, name: \"Zoë\", discriminator: 4711, "
       "account_id: None }, role: Admin, channels: [Channel { id: 0, name: \"general\", kind: "
       "Voice }] }"},
      {ev::ConnectFailed{connect_error::Timeout{"1.2.3.4:5"}},
       "ConnectFailed { kind: Timeout { addr: \"1.2.3.4:5\" } }"},
      {ev::Disconnected{}, "Disconnected"},
      {ev::JoinedVoice{0}, "JoinedVoice { channel_id: 0 }"},
      {ev::ChannelState{3, {zoe}},
       "ChannelState { channel_id: 3, users: [UserInfo { id: 7, name: \"Zoë\", discriminator: "
       "4711, channel_id: 3, presence: Afk, account_id: Some(12) }] }"},
      {ev::UserJoined{UserInfo{}},
       "UserJoined { user: UserInfo { id: 0, name: \"\", discriminator: 0, channel_id: 255, "
       "presence: Online, account_id: None } }"},
      {ev::UserLeft{7, 255}, "UserLeft { user_id: 7, channel_id: 255 }"},
      {ev::Speaking{7, true}, "Speaking { user_id: 7, speaking: true }"},
      {ev::DeviceLists{{{"pulse", true, true, false}}, {}},
       "DeviceLists { inputs: [DeviceEntry { name: \"pulse\", is_default: true, supports_48k: "
       "true, is_output: false }], outputs: [] }"},
      {ev::PacketRates{50, 0}, "PacketRates { sent_per_s: 50, recv_per_s: 0 }"},
      {ev::PttKeyBound{"F12"}, "PttKeyBound { key: \"F12\" }"},
      {ev::HotkeyUnavailable{"F1", "grabbed\r"},
       "HotkeyUnavailable { key: \"F1\", detail: \"grabbed\\r\" }"},
      {ev::HotkeyNotice{"\x1b[0m"}, "HotkeyNotice { text: \"\\u{1b}[0m\" }"},
      {ev::PresenceChanged{4, Presence::Dnd}, "PresenceChanged { user_id: 4, presence: Dnd }"},
      {ev::MicLevel{0.25f}, "MicLevel { level: 0.25 }"},
      {ev::EchoState{true}, "EchoState { enabled: true }"},
      {ev::Reconnecting{2}, "Reconnecting { attempt: 2 }"},
      {ev::Reconnected{}, "Reconnected"},
      {ev::ConnectionLost{"timeout"}, "ConnectionLost { text: \"timeout\" }"},
      {ev::InputDeviceInUse{"pulse"}, "InputDeviceInUse { name: \"pulse\" }"},
      {ev::OutputDeviceInUse{"pipewire"}, "OutputDeviceInUse { name: \"pipewire\" }"},
      {ev::MessageHistory{2, {chat}, true},
       "MessageHistory { channel_id: 2, messages: [ChatMessage { id: 9, channel_id: 2, "
       "parent_id: Some(4), user_id: 7, user_name: \"Zoë\", body: \"hi\", created_at_ms: 1000, "
       "edited_at_ms: None, deleted_at_ms: Some(1200) }], has_more: true }"},
      {ev::MessagePosted{chat},
       "MessagePosted { message: ChatMessage { id: 9, channel_id: 2, parent_id: Some(4), "
       "user_id: 7, user_name: \"Zoë\", body: \"hi\", created_at_ms: 1000, edited_at_ms: None, "
       "deleted_at_ms: Some(1200) } }"},
      {ev::MessageEdited{9, 2, "neu", 1300},
       "MessageEdited { id: 9, channel_id: 2, body: \"neu\", edited_at_ms: 1300 }"},
      {ev::MessageDeleted{9, 2, 1400},
       "MessageDeleted { id: 9, channel_id: 2, deleted_at_ms: 1400 }"},
      {ev::ChannelCreated{Channel{4, "new", ChannelKind::Threaded}},
       "ChannelCreated { channel: Channel { id: 4, name: \"new\", kind: Threaded } }"},
      {ev::ChannelEdited{Channel{4, "renamed", ChannelKind::Voice}},
       "ChannelEdited { channel: Channel { id: 4, name: \"renamed\", kind: Voice } }"},
      {ev::ChannelDeleted{4}, "ChannelDeleted { channel_id: 4 }"},
      {ev::ChannelsReordered{{1, 0}}, "ChannelsReordered { ids: [1, 0] }"},
      {ev::Status{"input device: busy"}, "Status { text: \"input device: busy\" }"},
      {ev::ChatUndelivered{2, "mein Text", engine::ChatChange::Edit, 40, 7,
                           "ProtocolError: too many requests"},
       "ChatUndelivered { channel_id: 2, body: \"<redacted>\", change: Edit, message_id: Some(40), "
       "ref: 7, refused: Some(\"ProtocolError: too many requests\") }"},
      {ev::ChatDelivered{7}, "ChatDelivered { ref: 7 }"},
  };
  std::vector<bool> seen(std::variant_size_v<EngineEvent>);
  for (const Case& c : cases) {
    seen[c.event.index()] = true;
    expect_printed(c.event, c.want);
  }
  // A server message forwarded as it is prints as the protocol prints it, pinned there.
  constexpr auto kServerMessage = []<std::size_t... I>(std::index_sequence<I...>) {
    // Built at compile time with one bool per event index, true where that event type is also an
    // alternative of the protocol's server message variant.
    return std::array{runtime::AlternativeOf<std::variant_alternative_t<I, EngineEvent>,
                                             protocol::ServerMessage>...};
  }
  (std::make_index_sequence<std::variant_size_v<EngineEvent>>{});
  // Goes index by index because a missing row is allowed for forwarded server messages, and so the
  // failure text can give the index of the event that lacks one. A row for a forwarded message is
  // accepted too.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i] || kServerMessage[i]) << "event " << i << " has no row";
  }
}

TEST(EngineFormat, TransmitSettings) {
  struct Case {
    TransmitSettings settings;
    std::string_view want;
  };
  // The first row pins the defaults as well as the format: changing the default threshold of 0.03
  // or the 20 hangover frames fails here.
  const Case cases[] = {
      {TransmitSettings{},
       "TransmitSettings { mode: VoiceActivation, vad_threshold: 0.03, hangover_frames: 20 }"},
      {TransmitSettings{PttMode::AlwaysOn, 0.5f, 0},
       "TransmitSettings { mode: AlwaysOn, vad_threshold: 0.5, hangover_frames: 0 }"},
      // An index past the known modes transmits, and prints, as always on.
      {TransmitSettings{static_cast<PttMode>(7), 0.03f, 20},
       "TransmitSettings { mode: AlwaysOn, vad_threshold: 0.03, hangover_frames: 20 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.settings), c.want);
    EXPECT_EQ(textual(c.settings), c.want);
  }
  // On its own a mode prints as its bare name, without the type in front, just as it appears
  // inside the settings.
  EXPECT_EQ(
      fmt::format("{} {} {}", PttMode::PushToTalk, PttMode::VoiceActivation, PttMode::AlwaysOn),
      "PushToTalk VoiceActivation AlwaysOn");
}

}  // namespace
}  // namespace vl::engine
