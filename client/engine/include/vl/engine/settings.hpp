#pragma once
// The user's settings as records: the whole record the settings file holds, the engine's share
// of it and what the engine thread starts with. The file itself is vl/engine/config.hpp's.

#include <cstdint>
#include <optional>
#include <string>

#include "vl/engine/commands.hpp"
#include "vl/protocol/describe.hpp"
#include "vl/protocol/records.hpp"

namespace vl::engine {

// The deployment's public server, "host:5000"; the host is a build setting. Without memory for it
// the program ends, as it would anyway; noexcept also spares g++ 12 a false "may be used
// uninitialized" on the base's members wherever a ClientConfig is built from {}.
std::string default_server_address() noexcept;

// The keys the engine reads itself. The engine gets them whole at its start and holds them
// whole in its state; a change at run time arrives as a command. They are described in
// ClientConfig's list, where each takes its place in the file: a new engine key is one field here
// and its VL_FIELD there.
struct EngineSettings {
  std::string ptt_key = "Backslash";
  std::optional<std::string> input_device;                          // absent: automatic choice
  std::optional<std::string> output_device;                         // absent: automatic choice
  protocol::Presence presence_manual = protocol::Presence::Online;  // Online: automatic away
  std::uint64_t afk_idle_seconds = 300;                             // 0: never away
  bool global_hotkey_enabled = false;
  friend bool operator==(const EngineSettings&, const EngineSettings&) = default;
};

// Every setting; the fields in file order, each key in the file the field's name. The interface's
// own keys (the connect form's and the transmit mode, which it sends as a command) are the
// record's own.
struct ClientConfig : EngineSettings {
  std::string server = default_server_address();
  std::string name = "username";
  PttMode ptt_mode = PttMode::VoiceActivation;
  float vad_threshold = 0.03f;
  std::string client_token_hex;  // 32 hex digits once made; a secret: printed masked
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};
VL_DESCRIBE(ClientConfig, VL_FIELD(server), VL_FIELD(name), VL_FIELD(ptt_mode), VL_FIELD(ptt_key),
            VL_FIELD(vad_threshold), VL_FIELD(input_device), VL_FIELD(output_device),
            VL_FIELD(presence_manual), VL_FIELD(afk_idle_seconds), VL_FIELD(global_hotkey_enabled),
            VL_SECRET(client_token_hex));
VL_DESCRIBE_PART(EngineSettings, ClientConfig);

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
