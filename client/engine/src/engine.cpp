#include "vl/engine/engine.hpp"

#include <cstdlib>
#include <cstring>

#include "vl/engine/engine_commands.hpp"
#include "vl/engine/hotkey.hpp"
#include "vl/runtime/log.hpp"
#include "vl/runtime/overload.hpp"
#include "vl/runtime/utf8.hpp"
#include "vl/runtime/wakeup.hpp"
#include "vl/telemetry/event.hpp"

namespace vl::engine {

namespace {

constexpr std::string_view kTarget = "voice_lumna::engine";
constexpr std::size_t kX11ReportCapacity = 16;
constexpr std::uint8_t kUnknownChannel = 255;

// A session that failed: the log, the telemetry report, then the two events.
void report_session_error(const EngineState& state, const ConnectErrorKind& kind) {
  const std::string display = connect_error_display(kind);
  log::write(log::Level::Warn, kTarget, "session ended with error",
             {log::kv("err", display), log::kv("title", connect_error_title(kind))});
  telemetry::Event event;
  event.ts = telemetry::now_rfc3339();
  event.kind = telemetry::EventKind::Error;
  event.level = telemetry::EventLevel::Error;
  event.message = "session: " + display;
  state.telemetry.send(std::move(event));
  state.emit(ev::ConnectFailed{kind});
  state.emit(ev::Disconnected{});
}

}  // namespace

telemetry::TelemetryConfig engine_telemetry_config() {
  return telemetry::TelemetryConfig::from_env().with_project("voice-lumna-client");
}

telemetry::TelemetryClient engine_telemetry(asio::any_io_executor executor) {
  return telemetry::TelemetryClient::create(std::move(executor), engine_telemetry_config());
}

bool is_wayland_session(const char* value) {
  if (value == nullptr) return false;
  const std::string_view text(value);
  if (!runtime::is_valid_utf8(text)) return false;
  constexpr std::string_view kWayland = "wayland";
  if (text.size() != kWayland.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWayland[i]) return false;
  }
  return true;
}

asio::awaitable<bool> handle_idle_command(EngineState& state, EngineCommand command,
                                          EngineClock::time_point now) {
  const EngineServices services;
  bool keep_running = true;
  // Named, not a temporary: g++ 12 mishandles temporaries in a statement with co_await.
  auto handlers = runtime::Overload{
      // As in a session, but without a session nobody learns of a presence change.
      [&](runtime::AlternativeOf<OwnStateCommand> auto& c) {
        return handle_own_state_command(state, services, PresenceAudience{}, std::move(c), now);
      },
      [&](cmd::SetEcho& c) {
        state.echo = c.enabled;  // no server to ask: answered at once, sent with the next session
        state.emit(ev::EchoState{c.enabled});
        return done();
      },
      [&](cmd::Shutdown&) {
        keep_running = false;
        return done();
      },
      [](cmd::Connect&) { return done(); },  // run_engine runs the session
      // Chat typed as the session ended reaches no server: it goes back to the interface, which
      // knows the channel of an edited or deleted message.
      [&](cmd::PostChat& c) {
        state.emit(ev::ChatUndelivered{
            .channel_id = c.channel_id, .body = std::move(c.body), .ref = c.ref});
        return done();
      },
      [&](cmd::EditChat& c) {
        state.emit(ev::ChatUndelivered{.channel_id = kUnknownChannel,
                                       .body = std::move(c.body),
                                       .change = ChatChange::Edit,
                                       .message_id = c.id,
                                       .ref = c.ref});
        return done();
      },
      [&](cmd::DeleteChat& c) {
        state.emit(ev::ChatUndelivered{.channel_id = kUnknownChannel,
                                       .body = {},
                                       .change = ChatChange::Delete,
                                       .message_id = c.id,
                                       .ref = c.ref});
        return done();
      },
      // Without a session these mean nothing: dropped without a trace.
      [](runtime::OneOf<cmd::Disconnect, cmd::JoinVoice, cmd::SubscribeChat, cmd::UnsubscribeChat,
                        cmd::FetchHistory, cmd::CreateChannel, cmd::EditChannel, cmd::DeleteChannel,
                        cmd::ReorderChannels, cmd::SetUserVolume, cmd::SetUserMuted, cmd::Kick,
                        cmd::Ban> auto&) { return done(); },
  };
  asio::awaitable<void> handling = std::visit(handlers, command);
  co_await std::move(handling);
  co_return keep_running;
}

asio::awaitable<void> run_engine(asio::io_context& loop, EngineStartSettings start,
                                 EngineHooks hooks) {
  auto telemetry = hooks.telemetry(loop.get_executor());
  telemetry.session("client engine starting");

  if (!hooks.world.connect) hooks.world.connect = client_connector(loop);
  send_device_lists(start.events, hooks.world.list_devices);

  auto [x11_sender, x11_receiver] =
      runtime::make_bounded_channel<X11ErrorReport>(kX11ReportCapacity);
  set_x11_error_sink(std::move(x11_sender));

  EngineState state;
  state.events = std::move(start.events);
  state.commands = std::move(start.commands);
  state.x11_errors = std::move(x11_receiver);
  state.wayland = is_wayland_session(std::getenv("XDG_SESSION_TYPE"));
  state.settings = std::move(start.settings);
  state.telemetry = std::move(telemetry);
  state.capture = std::make_shared<CaptureControl>(state.settings.presence_manual == Presence::Dnd);
  set_transmit_settings(*state.capture, transmit_settings(state.settings));
  state.client_token = start.client_token;
  state.presence_effective = state.settings.presence_manual;
  state.world = std::move(hooks.world);

  co_await start_hotkey(state);
  state.last_activity = state.now();
  hooks.started(state);

  // Idle, the engine sleeps until a command or a hotkey event arrives: the command channel and
  // the hotkey service (whichever registration holds the key now) wake it, nothing else does.
  runtime::Wakeup idle;
  const runtime::Attachment commands_attached = state.commands.attach_scoped(idle);
  for (bool running = true; running;) {
    drain_hotkey_events(state, state.now());
    auto command = state.commands.try_recv();
    while (!command && command.error() == runtime::RecvError::Empty) {
      if (state.hotkey) state.hotkey->service().attach(idle);
      co_await idle.wait();
      drain_hotkey_events(state, state.now());
      command = state.commands.try_recv();
    }
    if (!command) break;  // every sender is gone: as Shutdown
    if (auto* connect = std::get_if<cmd::Connect>(&*command)) {
      SessionResult result = co_await hooks.session(state, std::move(*connect));
      if (result) {
        state.emit(ev::Disconnected{});
        running = !result->shutdown;
      } else {
        report_session_error(state, result.error());
      }
      continue;
    }
    running = co_await handle_idle_command(state, std::move(*command), state.now());
  }

  set_x11_error_sink(std::nullopt);
  state.hotkey.reset();  // unregisters the key before the rest of the state goes
}

}  // namespace vl::engine
