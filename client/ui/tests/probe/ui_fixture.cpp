// The real window and drawing over an interface model fed by the test instead of an engine:
// `voice-lumna-ui-fixture SCENE` shows one scene (connect, connected, notice, settings-va,
// settings-ptt, settings-on) and prints each command the interface sends, one per line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "vl/app/channel_list.hpp"
#include "vl/app/client_app.hpp"
#include "vl/engine/commands.hpp"
#include "vl/ui/client_window.hpp"
#include "vl/ui/window.hpp"

namespace {

namespace ev = vl::engine::ev;
using vl::protocol::Channel;
using vl::protocol::ChannelKind;
using vl::protocol::Presence;
using vl::protocol::UserInfo;

std::atomic<bool> g_shutdown{false};

class Fixture : public vl::ui::WindowApp {
 public:
  Fixture(vl::app::ClientApp app, vl::engine::CommandReceiver commands,
          std::optional<std::uint8_t> select)
      : window_(std::move(app), &g_shutdown), commands_(std::move(commands)), select_(select) {}
  void frame(vl::ui::FrameContext& ctx) override {
    window_.frame(ctx);
    if (select_ && ++frames_ == 2) vl::app::channel_list::row_clicked(window_.model(), *select_);
    while (auto c = commands_.try_recv()) std::printf("command %zu\n", c->index());
    // The frames updated and painted so far, once a second, for the idle measurement.
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ >= std::chrono::seconds(1)) {
      last_report_ = now;
      std::printf("frames %ld drawn %llu\n", count_,
                  static_cast<unsigned long long>(ctx.frames_drawn()));
    }
    std::fflush(stdout);
  }

 private:
  vl::ui::ClientWindow window_;
  vl::engine::CommandReceiver commands_;
  std::optional<std::uint8_t> select_;
  int frames_ = 0;
  long count_ = 0;
  std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
};

void connected(vl::engine::EventSender& tx) {
  tx.send(ev::Connected{
      vl::protocol::Identity{1, "me", 7, {}},
      vl::protocol::Role::Admin,
      {Channel{1, "General", ChannelKind::Voice}, Channel{2, "Lobby", ChannelKind::Voice},
       Channel{3, "chat", ChannelKind::Threaded}}});
  tx.send(ev::JoinedVoice{1});
  tx.send(ev::ChannelState{
      1,
      {UserInfo{1, "me", 7, 1, Presence::Online, {}}, UserInfo{2, "alice", 1, 1, Presence::Afk, {}},
       UserInfo{3, "bob", 2, 1, Presence::Dnd, {}}}});
  tx.send(ev::Speaking{3, true});
  tx.send(ev::PacketRates{50, 100});
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = argc > 1 ? argv[1] : "connect";
  auto [cmd_tx, cmd_rx] = vl::runtime::make_channel<vl::engine::EngineCommand>();
  auto [event_tx, event_rx] = vl::runtime::make_channel<vl::engine::EngineEvent>();
  vl::engine::ClientConfig config;
  config.server = "127.0.0.1:5000";
  config.name = "me";
  if (scene == "settings-ptt") config.ptt_mode = vl::engine::PttMode::PushToTalk;
  if (scene == "settings-on") config.ptt_mode = vl::engine::PttMode::AlwaysOn;
  auto app =
      vl::app::ClientApp::create(std::move(cmd_tx), std::move(event_rx), config,
                                 vl::app::Clock::now(), [](const vl::engine::ClientConfig&) {});
  if (scene == "connect") {
    app.name = "WWWWWWWW";
    app.admin_token = "WWWWWWWW";
  }
  if (scene == "connected") {
    connected(event_tx);
    for (std::uint64_t id = 1; id <= 30; ++id) {
      vl::protocol::ChatMessage m{
          id,
          3,
          id > 2 && id % 4 == 0 ? std::optional<std::uint64_t>(id - 1) : std::nullopt,
          id % 3 == 0 ? 1u : 2u,
          id % 3 == 0 ? "me" : "alice",
          "message number " + std::to_string(id),
          0,
          std::nullopt,
          std::nullopt};
      event_tx.send(ev::MessagePosted{m});
    }
  }
  if (scene == "notice") {
    std::string details;
    for (int i = 0; i < 300; ++i) details += "detail line " + std::to_string(i) + "\n";
    event_tx.send(ev::ConnectionLost{details});
  }
  if (scene.starts_with("settings")) {
    app.settings_open = true;
    event_tx.send(ev::MicLevel{0.25f});
    event_tx.send(ev::DeviceLists{{{"default", true, true, false}, {"hw:0", false, true, false}},
                                  {{"default", true, true, true}}});
  }
  auto run =
      vl::ui::run_window({.title = "voice-lumna"}, [&]() -> std::unique_ptr<vl::ui::WindowApp> {
        return std::make_unique<Fixture>(
            std::move(app), std::move(cmd_rx),
            scene == "connected" ? std::optional<std::uint8_t>(3) : std::nullopt);
      });
  if (!run) {
    std::fprintf(stderr, "Error: SDL2: %s\n", run.error().text.c_str());
    return 1;
  }
  return 0;
}
