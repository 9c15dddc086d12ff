#include "vl/engine/format.hpp"

#include <gtest/gtest.h>

namespace vl::engine {
namespace {

TEST(EngineFormat, SecretsAreMasked) {
  const EngineCommand connect = cmd::Connect{"host:5000", "anna", "s3cret-admin"};
  const std::string text = fmt::format("{}", connect);
  EXPECT_EQ(text,
            "Connect { server: \"host:5000\", name: \"anna\", admin_token: Some(\"<redacted>\") }");
  EXPECT_EQ(fmt::format("{}", cmd::Connect{"h", "n", std::nullopt}),
            "Connect { server: \"h\", name: \"n\", admin_token: None }");

  EngineStartSettings s;
  s.ptt_key = "Backslash";
  s.client_token.fill(0xAB);
  const std::string start = fmt::format("{}", s);
  EXPECT_EQ(start,
            "EngineStartSettings { ptt_key: \"Backslash\", input_device: None, output_device: "
            "None, afk_idle_seconds: 300, global_hotkey_enabled: false, presence_manual: Online, "
            "client_token: \"<redacted>\" }");
  EXPECT_EQ(start.find("171"), std::string::npos);
  EXPECT_EQ(start.find("abab"), std::string::npos);
}

TEST(EngineFormat, CommandsAndEvents) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {fmt::format("{}", EngineCommand{cmd::Shutdown{}}), "Shutdown"},
      {fmt::format("{}", cmd::SetTransmitMode{{PttMode::PushToTalk, 0.05f, 20}}),
       "SetTransmitMode { settings: TransmitSettings { mode: PushToTalk, vad_threshold: 0.05, "
       "hangover_frames: 20 } }"},
      {fmt::format("{}", cmd::PostChat{3, 9, "hi\n"}),
       "PostChat { channel_id: 3, parent_id: Some(9), body: \"hi\\n\" }"},
      {fmt::format("{}", cmd::SetInputDevice{}), "SetInputDevice { name: None }"},
      {fmt::format("{}", cmd::ReorderChannels{{2, 1}}), "ReorderChannels { ids: [2, 1] }"},
      {fmt::format("{}", EngineEvent{ev::ConnectFailed{connect_error::Timeout{"1.2.3.4:5"}}}),
       "ConnectFailed { kind: Timeout { addr: \"1.2.3.4:5\" } }"},
      {fmt::format("{}", ev::PresenceChanged{4, Presence::Dnd}),
       "PresenceChanged { user_id: 4, presence: Dnd }"},
      {fmt::format("{}", ev::DeviceLists{{{"pulse", true, true, false}}, {}}),
       "DeviceLists { inputs: [DeviceEntry { name: \"pulse\", is_default: true, supports_48k: "
       "true, is_output: false }], outputs: [] }"},
      {fmt::format("{}", ev::Disconnected{}), "Disconnected"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.want);
}

}  // namespace
}  // namespace vl::engine
