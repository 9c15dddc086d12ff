/*
 * Runs the client's per-frame logic outside drawing: setup, settings, key handling, activity pings
 * and the notice box. begin_frame drives it, first draining engine events into ClientApp, then
 * pinging, then handling PTT and notice keys, and its result says whether the panels may see the
 * keys at all. Changed settings go to the engine and then to the saver. A new PTT key goes only to
 * the engine, as ptt_key_asked, and enters the settings when the engine confirms it.
 */
#include "vl/app/client_app.hpp"

#include <algorithm>

#include "vl/app/events.hpp"

namespace vl::app {
namespace {

constexpr std::chrono::seconds kActivityInterval{30};

bool counts_as_activity(InputKind kind) {
  return kind != InputKind::Other;
}

}  // namespace

ClientApp ClientApp::create(engine::CommandSender cmd, engine::EventReceiver events,
                            engine::ClientConfig config, Instant now, SettingsSaver saver,
                            std::optional<engine::ConfigLoadFailure> settings_failure) {
  ClientApp app;
  app.cmd = std::move(cmd);
  app.events = std::move(events);
  app.settings = std::move(config);
  app.ptt_key_asked = app.settings.ptt_key;
  // Further back than kActivityInterval, so the first input sends a ping at once.
  app.last_activity = now - std::chrono::seconds(60);
  app.saver = std::move(saver);
  if (settings_failure) {
    app.status = *settings_failure == engine::ConfigLoadFailure::KeptAsBad
                     ? "settings unreadable; kept as config.toml.bad, defaults in use"
                     : "settings unreadable; defaults in use, file left unchanged";
    app.settings_status_held = true;
  }
  return app;
}

void ClientApp::send(EngineCommand command) const {
  (void)cmd.send(std::move(command));
}

void save_settings(ClientApp& app) {
  if (!app.saver) return;
  if (app.saver(app.settings) == engine::ConfigSave::ChangedElsewhere) {
    app.status = "settings file changed elsewhere; not saved this run";
    // Keeps PttKeyBound from overwriting this message until the next Connecting event clears the
    // flag.
    app.settings_status_held = true;
  }
}

namespace {

void send_engine_settings(ClientApp& app) {
  engine::EngineSettings wanted = app.settings;
  // app.settings still holds the key last confirmed. Sending that one would undo a request the
  // engine has not answered yet.
  wanted.ptt_key = app.ptt_key_asked;
  app.send(engine::cmd::ApplySettings{std::move(wanted)});
}

}  // namespace

void apply_settings(ClientApp& app) {
  send_engine_settings(app);
  save_settings(app);
}

void ask_ptt_key(ClientApp& app, std::string key) {
  app.ptt_key_asked = std::move(key);
  send_engine_settings(app);
}

void activity_ping(ClientApp& app, const FrameInput& input) {
  bool any = false;
  for (const auto& e : input.events) any = any || counts_as_activity(e.kind);
  if (!any) return;
  // A last ping in the future counts as just now.
  const auto since =
      input.now > app.last_activity ? input.now - app.last_activity : Clock::duration{};
  if (since <= kActivityInterval) return;
  app.last_activity = input.now;
  app.send(engine::cmd::Activity{});
}

void handle_keys(ClientApp& app, const FrameInput& input) {
  if (app.capturing_key) {
    for (const auto& e : input.events) {
      if (e.kind != InputKind::Key || !e.key.pressed) continue;
      // Only the first press counts; capture stays on until the engine answers.
      if (const auto name = key_event_name(e.key)) {
        ask_ptt_key(app, std::string(*name));
      }
      break;
    }
    // Returns before the PTT code, so the key being chosen does not also transmit.
    return;
  }
  // The key types into the field and never transmits; one held while clicking into a field is
  // released.
  if (input.text_input_focused) {
    if (app.ptt_down) {
      app.ptt_down = false;
      app.send(engine::cmd::PttPressed{false});
    }
    return;
  }
  // Only the last matching event of the frame counts: with ptt_down false, a press and release
  // within one frame send nothing.
  std::optional<bool> last;
  for (const auto& e : input.events) {
    if (e.kind != InputKind::Key) continue;
    const auto name = key_event_name(e.key);
    if (name && *name == app.settings.ptt_key) last = e.key.pressed;
  }
  if (last && *last != app.ptt_down) {
    app.ptt_down = *last;
    app.send(engine::cmd::PttPressed{*last});
  }
  // The key's release may go to another window, so losing focus counts as one.
  if (!input.has_focus && app.ptt_down) {
    app.ptt_down = false;
    app.send(engine::cmd::PttPressed{false});
  }
}

FrameResult begin_frame(ClientApp& app, const FrameInput& input) {
  FrameResult result;
  result.close_window = input.shutdown_requested;
  // Only a notice the user has seen is pressed by a key: one raised by this frame's events is
  // drawn first.
  const bool notice_seen = app.notice.has_value();
  drain_engine_events(app);
  // The panels changed the composer and the selection since: the status line follows.
  follow_undelivered(app);
  activity_ping(app, input);
  handle_keys(app, input);
  if (notice_seen) notice_keys(app, input);
  // A notice closed just above still holds the keys back for this frame, so the Enter that closed
  // it does not act on a panel too.
  result.keys_reach_panels = !notice_seen && !app.notice;
  return result;
}

CentralPage central_page(const ClientApp& app) {
  if (app.settings_open) return CentralPage::Settings;
  return app.connected ? CentralPage::Connected : CentralPage::Connect;
}

void notice_button_clicked(ClientApp& app) {
  app.notice.reset();
}

bool notice_keys(ClientApp& app, const FrameInput& input) {
  if (!app.notice || app.notice->buttons.empty()) return false;
  for (const auto& e : input.events) {
    // Auto-repeat is skipped, so a key held since before the notice appeared does not close it.
    if (e.kind != InputKind::Key || !e.key.pressed || e.key.repeat) continue;
    if (is_enter(e.key) || is_escape(e.key)) {
      notice_button_clicked(app);  // every button closes it; "OK" is the first
      return true;
    }
  }
  return false;
}

NoticePlacement notice_placement(float centre_x, float centre_y, std::optional<float> last_height) {
  // Until a height has been measured, 110 serves as the half: centre_y 400 then gives 290, unless
  // kNoticeTop is larger.
  const float half = last_height ? *last_height / 2.0f : 110.0f;
  return {.x = centre_x - kNoticeContentWidth / 2.0f, .y = std::max(centre_y - half, kNoticeTop)};
}

float notice_scroll_height(float window_height, float fixed_height, float content_height) {
  const float room = window_height - kNoticeTop - kNoticeBottomGap - fixed_height;
  // A window too short for the fixed parts makes room negative; the outer max turns that into 0.
  return std::max(0.0f, std::min(content_height, room));
}

}  // namespace vl::app
