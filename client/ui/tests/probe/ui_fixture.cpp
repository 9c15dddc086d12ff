// The real window and drawing over an interface model fed by the test instead of an engine:
// `voice-lumna-ui-fixture SCENE` shows one scene (connect, connected, notice, settings-va,
// settings-ptt, settings-on, connecting, reconnecting, edit, reply-target, reply-click, long-name,
// notice-min, hint-min, undelivered, undelivered-give-up, ok-twice, kept-elsewhere, emoji,
// compose, channel-dialog) and
// prints each command the interface sends, one per line
// ("command {index}", then "post {parent|-} {body}" for a post, "edit {id} {body}" for an edit
// and "ptt {0|1}" for push-to-talk; "name {text}", "dialog {text}" and "status {text}" when the
// name field's, the channel dialog's or the status line's text changes). It answers Disconnect
// with Disconnected, as the engine does. Once the first frame is on screen it prints "first frame
// {ms} ms resident {kB} kB": the time since the program started and its resident memory.
// `voice-lumna-ui-fixture SCENE old-glyphs` gives every face the characters it held before the
// text blocks grew and no emoji, `basic-plane` leaves out the emoji blocks beyond U+FFFF: the
// start-up benchmark's baselines. The built atlas is kept where the program keeps it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "vl/app/channel_list.hpp"
#include "vl/app/channel_view.hpp"
#include "vl/app/client_app.hpp"
#include "vl/app/composer.hpp"
#include "vl/engine/cache_file.hpp"
#include "vl/engine/commands.hpp"
#include "vl/ui/client_window.hpp"
#include "vl/ui/fonts.hpp"
#include "vl/ui/window.hpp"

namespace {

namespace ev = vl::engine::ev;
using vl::protocol::Channel;
using vl::protocol::ChannelKind;
using vl::protocol::Presence;
using vl::protocol::UserInfo;

std::atomic<bool> g_shutdown{false};
const auto g_start = std::chrono::steady_clock::now();

// What every face held before it took the text blocks people write (Latin Extended Additional,
// currency, letterlike, number forms, box drawing, block elements).
constexpr ImWchar kOldGlyphs[] = {
    0x0020, 0x024F, 0x0300, 0x036F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x2190, 0x21FF,
    0x2200, 0x22FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0xFFFD, 0xFFFD, 0,
};

long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// What the fixture does to the model in a given frame, as a user's click would.
struct Step {
  int frame = 0;
  std::function<void(vl::app::ClientApp&)> act;
};

class Fixture : public vl::ui::WindowApp {
 public:
  Fixture(vl::app::ClientApp app, vl::engine::CommandReceiver commands,
          vl::engine::EventSender events, std::vector<Step> steps)
      : window_(std::move(app), &g_shutdown),
        commands_(std::move(commands)),
        events_(std::move(events)),
        steps_(std::move(steps)) {}
  void frame(vl::ui::FrameContext& ctx) override {
    if (frames_ == 1) {
      const std::chrono::duration<double, std::milli> since =
          std::chrono::steady_clock::now() - g_start;
      std::printf("first frame %.1f ms resident %ld kB\n", since.count(), resident_kb());
    }
    window_.frame(ctx);
    ++frames_;
    int last_step = 0;
    for (const auto& step : steps_) {
      if (step.frame == frames_) step.act(window_.model());
      last_step = std::max(last_step, step.frame);
    }
    // Two frames after the last step its effects (a focus request, say) are on screen.
    if (frames_ == last_step + 2) std::printf("steps done\n");
    const vl::app::ClientApp& m = window_.model();
    if (m.settings.name != name_) {
      name_ = m.settings.name;
      std::printf("name %s\n", name_.c_str());
    }
    const std::string dialog = m.channel_dialog ? m.channel_dialog->name : std::string();
    if (dialog != dialog_) {
      dialog_ = dialog;
      std::printf("dialog %s\n", dialog_.c_str());
    }
    const std::string status = m.status.value_or(std::string());
    if (status != status_) {
      status_ = status;
      std::printf("status %s\n", status_.c_str());
    }
    while (auto c = commands_.try_recv()) {
      std::printf("command %zu\n", c->index());
      if (std::holds_alternative<vl::engine::cmd::Disconnect>(*c)) events_.send(ev::Disconnected{});
      if (const auto* p = std::get_if<vl::engine::cmd::PostChat>(&*c)) {
        const std::string parent = p->parent_id ? std::to_string(*p->parent_id) : "-";
        std::printf("post %s %s\n", parent.c_str(), p->body.c_str());
      }
      if (const auto* e = std::get_if<vl::engine::cmd::EditChat>(&*c)) {
        std::printf("edit %llu %s\n", static_cast<unsigned long long>(e->id), e->body.c_str());
      }
      if (const auto* p = std::get_if<vl::engine::cmd::PttPressed>(&*c)) {
        std::printf("ptt %d\n", p->pressed ? 1 : 0);
      }
    }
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
  vl::engine::EventSender events_;
  std::vector<Step> steps_;
  int frames_ = 0;
  std::string name_, dialog_, status_;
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
  auto app = vl::app::ClientApp::create(
      std::move(cmd_tx), std::move(event_rx), config, vl::app::Clock::now(),
      [](const vl::engine::ClientConfig&) { return vl::engine::ConfigSave::Saved; });
  if (scene == "connect") {
    app.settings.name = "WWWWWWWW";
    app.admin_token = "WWWWWWWW";
  }
  const bool chat = scene == "connected" || scene == "edit" || scene == "reply-target" ||
                    scene == "reply-click" || scene == "hint-min" || scene == "emoji";
  // The history's rows: none under the hint, three (the first at the top) to click on.
  const std::uint64_t messages = scene == "hint-min"                          ? 0
                                 : scene == "reply-click" || scene == "emoji" ? 3
                                                                              : 30;
  std::vector<Step> steps;
  if (chat) {
    connected(event_tx);
    for (std::uint64_t id = 1; id <= messages; ++id) {
      vl::protocol::ChatMessage m{
          id,
          3,
          id > 2 && id % 4 == 0 ? std::optional<std::uint64_t>(id - 1) : std::nullopt,
          id % 3 == 0 ? 1u : 2u,
          id % 3 == 0 ? "me" : "alice",
          scene != "emoji" ? "message number " + std::to_string(id)
          // Emoji, and below them what a 16-bit build of the toolkit drew for them.
          : id == 1
              ? "gut \U0001F600 \U0001F44D \u2764\uFE0F \U0001F44D\U0001F3FD \U0001F1E9\U0001F1EA"
          : id == 2 ? "gut \uFFFD \uFFFD \u2764\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD"
                    : "\U0001F389 \U0001F680 \U0001F355 \u2615 \U0001F642 \U0001F5D1 \u270E",
          0,
          std::nullopt,
          std::nullopt};
      event_tx.send(ev::MessagePosted{m});
    }
    steps.push_back({2, [](vl::app::ClientApp& a) { vl::app::channel_list::row_clicked(a, 3); }});
  }
  if (scene == "edit") {
    // The user's own newest message is edited with "✎"; typing then goes into the composer.
    app.settings.ptt_key = "KeyX";
    steps.push_back(
        {4, [](vl::app::ClientApp& a) { vl::app::channel_view::edit_message_clicked(a, 3, 30); }});
  }
  if (scene == "reply-target") {
    steps.push_back(
        {4, [](vl::app::ClientApp& a) { vl::app::channel_view::message_clicked(a, 3, 29); }});
  }
  if (scene == "undelivered") {
    // The chat channel's composer has the focus when undelivered text comes back into it.
    connected(event_tx);
    steps.push_back({2, [](vl::app::ClientApp& a) { vl::app::channel_list::row_clicked(a, 3); }});
    steps.push_back({3, [](vl::app::ClientApp& a) { a.focus_composer = true; }});
    steps.push_back({6, [&event_tx](vl::app::ClientApp&) {
                       event_tx.send(ev::ChatUndelivered{3, "zurück"});
                     }});
  }
  if (scene == "undelivered-give-up") {
    // A post typed into an outage; the reconnect gives up, the user presses "OK", connects again
    // by hand and opens the chat channel: the text stands in its composer.
    event_tx.send(ev::Connecting{});
    connected(event_tx);
    steps.push_back({2, [](vl::app::ClientApp& a) { vl::app::channel_list::row_clicked(a, 3); }});
    steps.push_back({6, [&event_tx](vl::app::ClientApp&) {
                       event_tx.send(ev::Reconnecting{5});
                       event_tx.send(ev::ConnectionLost{"connection closed"});
                       event_tx.send(ev::ChatUndelivered{3, "zurück"});
                       event_tx.send(ev::ConnectFailed{
                           vl::engine::connect_error::Other{"Reconnect fehlgeschlagen"}});
                       event_tx.send(ev::Disconnected{});
                     }});
    steps.push_back({10, [](vl::app::ClientApp& a) { vl::app::notice_button_clicked(a); }});
    steps.push_back({12, [&event_tx](vl::app::ClientApp&) {
                       event_tx.send(ev::Connecting{});
                       connected(event_tx);
                     }});
    steps.push_back({16, [](vl::app::ClientApp& a) { vl::app::channel_list::row_clicked(a, 3); }});
  }
  if (scene == "ok-twice") {
    // "ok" sent and answered; "ok" again into an outage that the server never saw; after the
    // reconnect the history holds the first "ok" only: the second stands in the composer.
    connected(event_tx);
    const auto own_ok = [](std::uint64_t id) {
      return vl::protocol::ChatMessage{id,   3, std::nullopt, 1,           "me",
                                       "ok", 0, std::nullopt, std::nullopt};
    };
    steps.push_back({2, [](vl::app::ClientApp& a) { vl::app::channel_list::row_clicked(a, 3); }});
    steps.push_back({4, [&event_tx, own_ok](vl::app::ClientApp& a) {
                       a.composer_text = "ok";
                       (void)vl::app::composer::send(a, 3);
                       event_tx.send(ev::ChatDelivered{1});
                       event_tx.send(ev::MessagePosted{{own_ok(1)}});
                     }});
    steps.push_back({6, [&event_tx, own_ok](vl::app::ClientApp& a) {
                       a.composer_text = "ok";
                       (void)vl::app::composer::send(a, 3);
                       event_tx.send(ev::Reconnecting{1});
                       connected(event_tx);
                       event_tx.send(ev::Reconnected{});
                       event_tx.send(ev::ChatUndelivered{.channel_id = 3, .body = "ok", .ref = 2});
                       event_tx.send(ev::MessageHistory{3, {own_ok(1)}, false});
                     }});
    steps.push_back({8, [](vl::app::ClientApp& a) { a.focus_composer = true; }});
  }
  if (scene == "kept-elsewhere") {
    // A post into a channel an admin then deleted: it cannot come back by itself, and waits
    // named above the composer of the text channel on screen.
    connected(event_tx);
    steps.push_back({2, [](vl::app::ClientApp& a) { vl::app::channel_list::row_clicked(a, 3); }});
    steps.push_back(
        {4, [&event_tx](vl::app::ClientApp& a) {
           a.composer_text = "verloren am alten Ort";
           (void)vl::app::composer::send(a, 3);
           event_tx.send(ev::ChannelDeleted{{3}});
           event_tx.send(
               ev::ChatUndelivered{.channel_id = 3, .body = "verloren am alten Ort", .ref = 1});
           event_tx.send(ev::ChannelCreated{{Channel{4, "neu", ChannelKind::Threaded}}});
         }});
    steps.push_back({6, [](vl::app::ClientApp& a) { vl::app::channel_list::row_clicked(a, 4); }});
    steps.push_back({7, [](vl::app::ClientApp& a) { a.focus_composer = true; }});
  }
  if (scene == "compose" || scene == "channel-dialog") {
    connected(event_tx);
    steps.push_back({2, [](vl::app::ClientApp& a) { vl::app::channel_list::row_clicked(a, 3); }});
  }
  if (scene == "compose") {
    steps.push_back({3, [](vl::app::ClientApp& a) { a.focus_composer = true; }});
  }
  if (scene == "channel-dialog") {
    steps.push_back(
        {3, [](vl::app::ClientApp& a) { a.channel_dialog = vl::app::ChannelDialog{}; }});
  }
  if (scene == "connecting") event_tx.send(ev::Connecting{});
  if (scene == "reconnecting") {
    connected(event_tx);
    event_tx.send(ev::Reconnecting{2});
  }
  if (scene == "long-name") {
    app.settings.name = std::string(200, 'W');
    app.status = "connected as a very long status text that does not fit beside the name";
    event_tx.send(ev::PacketRates{43, 7});
  }
  if (scene == "notice") {
    std::string details;
    for (int i = 0; i < 300; ++i) details += "detail line " + std::to_string(i) + "\n";
    event_tx.send(ev::ConnectionLost{details});
  }
  if (scene == "notice-min") {
    // A refusal of 240 characters on 60 lines, at the window's minimum size.
    std::string refusal;
    for (int i = 0; i < 60; ++i) refusal += "abc\n";
    event_tx.send(ev::ConnectFailed{vl::engine::connect_error::Rejected{"Banned", refusal}});
  }
  if (scene.starts_with("settings")) {
    app.settings_open = true;
    event_tx.send(ev::MicLevel{0.25f});
    event_tx.send(ev::DeviceLists{{{"default", true, true, false}, {"hw:0", false, true, false}},
                                  {{"default", true, true, true}}});
  }
  vl::ui::WindowOptions options{.title = "voice-lumna"};
  // The program's cache file, as the program finds it.
  options.font_cache = vl::engine::cache_file("font-atlas").value_or(std::filesystem::path());
  if (argc > 2 && std::string(argv[2]) == "old-glyphs") {
    options.fonts = [cache = options.font_cache](ImFontAtlas& atlas) {
      return vl::ui::add_fonts(atlas, kOldGlyphs, vl::ui::Pictographs::Absent, cache);
    };
  } else if (argc > 2 && std::string(argv[2]) == "basic-plane") {
    options.fonts = [cache = options.font_cache](ImFontAtlas& atlas) {
      return vl::ui::add_fonts(atlas, nullptr, vl::ui::Pictographs::BasicPlane, cache);
    };
  }
  if (scene.ends_with("-min")) {
    options.width = options.min_width;
    options.height = options.min_height;
  }
  auto run = vl::ui::run_window(options, [&]() -> std::unique_ptr<vl::ui::WindowApp> {
    return std::make_unique<Fixture>(std::move(app), std::move(cmd_rx), event_tx, std::move(steps));
  });
  if (!run) {
    std::fprintf(stderr, "Error: SDL2: %s\n", run.error().text.c_str());
    return 1;
  }
  return 0;
}
