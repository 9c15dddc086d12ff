#pragma once
// The user's settings as records: the whole record the settings file holds and the engine's share
// of it. The file itself is vl/engine/config.hpp's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vl/protocol/describe.hpp"
#include "vl/protocol/records.hpp"

namespace vl::engine {

// The transmit mode; its value is the index the settings and the capture path use.
enum class PttMode : std::uint8_t { PushToTalk = 0, VoiceActivation = 1, AlwaysOn = 2 };
// "PushToTalk", "VoiceActivation", "AlwaysOn"; any other index as always on.
std::string_view name(PttMode mode) noexcept;

// The hang-over the interface always asks for: 20 frames of 10 ms.
inline constexpr std::uint32_t kHangoverFrames = 20;

// What the transmit gate reads for every frame.
struct TransmitSettings {
  PttMode mode = PttMode::VoiceActivation;  // travels as its index, an unsigned 32-bit value
  float vad_threshold = 0.03f;              // compared with a frame's RMS loudness
  std::uint32_t hangover_frames = kHangoverFrames;  // quiet frames still sent after a loud one
  friend bool operator==(const TransmitSettings&, const TransmitSettings&) = default;
};
VL_DESCRIBE(TransmitSettings, VL_FIELD(mode), VL_FIELD(vad_threshold), VL_FIELD(hangover_frames));

// The deployment's public server, "host:5000"; the host is a build setting. Without memory for it
// the program ends, as it would anyway; noexcept also spares g++ 12 a false "may be used
// uninitialized" on the base's members wherever a ClientConfig is built from {}.
std::string default_server_address() noexcept;

// The keys the engine reads itself. The engine gets them whole at its start and holds them
// whole in its state; a change at run time arrives whole too, as ApplySettings, and the engine
// carries out what each changed field sets off (settings_effects). They are described in
// ClientConfig's list, where each takes its place in the file: a new engine key is one field here,
// its VL_FIELD there and, when a change of it does more than store it, its row in the effects.
struct EngineSettings {
  PttMode ptt_mode = PttMode::VoiceActivation;
  float vad_threshold = 0.03f;  // voice activation's loudness threshold
  std::string ptt_key = "Backslash";
  std::optional<std::string> input_device;                          // absent: automatic choice
  std::optional<std::string> output_device;                         // absent: automatic choice
  protocol::Presence presence_manual = protocol::Presence::Online;  // Online: automatic away
  std::uint64_t afk_idle_seconds = 300;                             // 0: never away
  bool global_hotkey_enabled = false;
  friend bool operator==(const EngineSettings&, const EngineSettings&) = default;
};

// The transmit gate's settings for these: the interface always asks for kHangoverFrames.
inline TransmitSettings transmit_settings(const EngineSettings& settings) noexcept {
  return {settings.ptt_mode, settings.vad_threshold, kHangoverFrames};
}

// Every setting; the fields in file order, each key in the file the field's name. The interface's
// own keys (the connect form's) are the record's own.
struct ClientConfig : EngineSettings {
  std::string server = default_server_address();
  std::string name = "username";
  std::string client_token_hex;  // 32 hex digits once made; a secret: printed masked
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};
VL_DESCRIBE(ClientConfig, VL_FIELD(server), VL_FIELD(name), VL_FIELD(ptt_mode), VL_FIELD(ptt_key),
            VL_FIELD(vad_threshold), VL_FIELD(input_device), VL_FIELD(output_device),
            VL_FIELD(presence_manual), VL_FIELD(afk_idle_seconds), VL_FIELD(global_hotkey_enabled),
            VL_SECRET(client_token_hex));
VL_DESCRIBE_PART(EngineSettings, ClientConfig);

}  // namespace vl::engine
