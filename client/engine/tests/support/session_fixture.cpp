/*
 * Runs an engine session on an asio loop against scripted surroundings, so that a test decides the
 * result of a connect or a send and feeds the audio. The harness constructor makes the command and
 * event channels and fills state.world with lambdas that read the harness's fields at the time of
 * the call. A connect step holding a FakeLink becomes a FakeConnection that shares the link with
 * the test. start() spawns the session, run() adds a driver coroutine and turns the loop, and
 * events reach `seen` through drain_events(). The lambdas capture `this`, so the harness must
 * outlive the session.
 */
#include "support/session_fixture.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vl/testing/tone.hpp"

namespace vl::engine::test {

namespace {

class FakeConnection final : public SessionConnection {
 public:
  // The sending ends go into the link, where the test reaches them. Connecting the same link a
  // second time would replace them, so give each connect step a link of its own.
  explicit FakeConnection(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {
    auto [stx, srx] = runtime::make_channel<protocol::ServerMessage>();
    auto [vtx, vrx] = runtime::make_channel<protocol::VoicePacket>();
    link_->server_tx = std::move(stx);
    link_->voice_tx = std::move(vtx);
    server_rx_ = std::move(srx);
    voice_rx_ = std::move(vrx);
  }
  const protocol::Identity& identity() const override { return link_->identity; }
  protocol::Role role() const override { return link_->role; }
  const std::vector<protocol::Channel>& channels() const override { return link_->channels; }
  asio::awaitable<std::expected<void, ClientError>> send(protocol::ClientMessage msg) override {
    // Asked before anything is recorded: a message that fails here is missing from `sent`, leaves
    // `written` alone and, if a Ping, gets no Pong.
    if (link_->fail) {
      if (auto err = link_->fail(msg)) co_return std::unexpected(std::move(*err));
    }
    // `ping` points into `msg`, so the Pong has to be built before `msg` is moved into `sent`.
    const auto* ping = std::get_if<protocol::client::Ping>(&msg);
    if (ping && link_->answers_pings)
      (void)link_->server_tx.send(protocol::server::Pong{ping->nonce});
    link_->sent.push_back(std::move(msg));
    ++link_->written;
    co_return std::expected<void, ClientError>{};
  }
  std::uint64_t written() const override { return link_->written; }
  std::expected<void, ClientError> send_voice(std::span<const std::uint8_t> packet) override {
    if (link_->voice_fail) return std::unexpected(*link_->voice_fail);
    // The span only borrows the caller's bytes; the copy lets the test read them after the call.
    link_->voice.emplace_back(packet.begin(), packet.end());
    return {};
  }
  // Moves the receiver out, so it can be taken only once per connection.
  runtime::Receiver<protocol::ServerMessage> take_server_rx() override {
    return std::move(server_rx_);
  }
  runtime::Receiver<protocol::VoicePacket> take_voice_rx() override { return std::move(voice_rx_); }
  asio::awaitable<void> close() override {
    // The Goodbye bypasses `fail` and does not advance `written`, so it shows up in `sent` even
    // when the test makes sends fail.
    protocol::ClientMessage bye = protocol::client::Goodbye{};
    link_->sent.push_back(std::move(bye));
    link_->closed = true;
    co_return;
  }

 private:
  std::shared_ptr<FakeLink> link_;
  runtime::Receiver<protocol::ServerMessage> server_rx_;
  runtime::Receiver<protocol::VoicePacket> voice_rx_;
};

}  // namespace

std::vector<std::string> FakeLink::sent_names() const {
  std::vector<std::string> out;
  for (const auto& m : sent) out.emplace_back(record_name(m));
  return out;
}

std::shared_ptr<FakeLink> make_link(std::uint32_t user_id, std::string name,
                                    std::uint16_t discriminator) {
  auto link = std::make_shared<FakeLink>();
  link->identity = protocol::Identity{user_id, std::move(name), discriminator, std::nullopt};
  link->channels = {{0, "general", protocol::ChannelKind::Voice},
                    {1, "chat", protocol::ChannelKind::Threaded}};
  return link;
}

// `own_io_` is declared before `io` and therefore initialised first; in the other order `io` would
// bind through a pointer not yet set. With `shared`, `own_io_` stays null and the caller keeps the
// loop alive.
SessionHarness::SessionHarness(asio::io_context* shared)
    : own_io_(shared ? nullptr : std::make_unique<asio::io_context>()),
      io(shared ? *shared : *own_io_) {
  auto [ctx, crx] = runtime::make_channel<EngineCommand>();
  auto [etx, erx] = runtime::make_channel<EngineEvent>();
  commands = std::move(ctx);
  events = std::move(erx);
  // The session gets the opposite ends: it receives what the test sends as commands and sends what
  // the test reads as events.
  state.commands = std::move(crx);
  state.events = std::move(etx);
  state.capture = std::make_shared<CaptureControl>(false);
  install_world();
}

void SessionHarness::install_world() {
  EngineWorld& w = state.world;
  w.lookup = {};  // every test names a literal address
  w.connect = [this, real = client_connector(io)](
                  ConnectOptions options) -> asio::awaitable<ConnectResult> {
    // Read at each attempt, so it can be set after construction. Attempts made this way are not
    // recorded in `connect_options` and use up no step.
    if (real_connect) co_return co_await real(std::move(options));
    const std::size_t index = connect_options.size();
    connect_options.push_back(options);
    // With connect_delays {0ms, 60s}, attempt 0 goes straight on, attempt 1 waits 60 s and attempt
    // 2 falls back to connect_delay.
    const auto delay = index < connect_delays.size() ? connect_delays[index] : connect_delay;
    if (delay.count() > 0) co_await pause(delay);
    while (held_attempt == index && !attempt_released) co_await pause(std::chrono::milliseconds(1));
    // Looked at only after the delay and the hold, so steps pushed in the meantime still count.
    if (connects.empty()) co_return std::unexpected(ClientError{ClientError::Closed{}});
    ConnectStep step = std::move(connects.front());
    connects.pop_front();
    if (auto* err = std::get_if<ClientError>(&step)) co_return std::unexpected(std::move(*err));
    co_return std::make_unique<FakeConnection>(std::get<std::shared_ptr<FakeLink>>(step));
  };
  w.open_capture = [this](const std::optional<std::string>& name)
      -> std::expected<audio::CaptureStream, audio::AudioError> {
    // A set capture_error wins over the device name; `bad_devices` matters only when a name is
    // asked for.
    if (capture_error) return std::unexpected(*capture_error);
    if (name && std::find(bad_devices.begin(), bad_devices.end(), *name) != bad_devices.end()) {
      return std::unexpected(audio::AudioError{audio::AudioError::NoDeviceNamed{"input", *name}});
    }
    // Each opening makes a new channel and replaces `frames`, so feed() reaches the stream opened
    // last.
    auto [tx, rx] = runtime::make_channel<audio::Frame>();
    frames = std::move(tx);
    audio::CaptureStream s;
    s.device_name = name.value_or("fake-mic");
    s.frames = std::move(rx);
    s.sample_rate = 48000;
    s.channels = 1;
    return s;
  };
  w.open_playback = [this](const std::optional<std::string>& name)
      -> std::expected<audio::PlaybackStream, audio::AudioError> {
    if (playback_error) return std::unexpected(*playback_error);
    if (name && std::find(bad_devices.begin(), bad_devices.end(), *name) != bad_devices.end()) {
      return std::unexpected(audio::AudioError{audio::AudioError::NoDeviceNamed{"output", *name}});
    }
    audio::PlaybackStream s;
    s.device_name = name.value_or("fake-speaker");
    s.queue = std::make_shared<audio::PlaybackQueue>();
    s.sample_rate = 48000;
    s.channels = 1;
    // The queue is shared with the stream, and the list keeps one entry per successful opening, in
    // order.
    playback_queues.push_back(s.queue);
    return s;
  };
  w.sleep = [this](std::chrono::milliseconds p) -> asio::awaitable<void> {
    // Records the length asked for, which may differ from the time waited: `pause_length`, or
    // nothing.
    pauses.push_back(p);
    if (pause_length) co_await pause(*pause_length);
  };
}

SessionDeps SessionHarness::deps() {
  SessionDeps d;
  d.make_encoder =
      [this]() -> std::expected<std::unique_ptr<FrameEncoder>, client_core::VoiceCodecError> {
    // Checked each time an encoder is made, so a test can change it while the session runs.
    if (encoder_fails) {
      return std::unexpected(client_core::VoiceCodecError{
          client_core::VoiceCodecError::Opus{"opus_encoder_create", -3}});
    }
    return wrap_encoder(*client_core::new_voice_encoder());
  };
  d.seed = 7;
  // The session alone: no hotkey and no device lists (the engine's tests have those), and the
  // presence rule without automatic away, enough to see what the session asks of it.
  d.services = no_engine_services();
  d.services.update_presence = [](EngineState& st, std::optional<std::uint32_t> own,
                                  SessionConnection* connection, bool forced,
                                  EngineClock::time_point) -> asio::awaitable<void> {
    const Presence effective = st.settings.presence_manual;
    const bool changed = effective != st.presence_effective;
    st.presence_effective = effective;
    // `forced` repeats an unchanged presence. Otherwise only a change goes on to the mute, the
    // event and the message.
    if (!changed && !forced) co_return;
    st.capture->muted = effective == Presence::Dnd;
    if (own) st.emit(ev::PresenceChanged{*own, effective});
    // Independent of `own`: without a connection the event can still go out. A failed send is
    // ignored.
    if (connection) {
      protocol::ClientMessage msg = protocol::client::SetPresence{effective};
      (void)co_await connection->send(std::move(msg));
    }
  };
  return d;
}

// An exception from the session or the driver is rethrown in its completion handler and leaves
// through run_for() into the test.
std::optional<SessionResult> SessionHarness::run(
    cmd::Connect connect, std::function<asio::awaitable<void>(SessionHarness&)> driver) {
  bool driver_done = false;
  start(std::move(connect));
  // A lambda coroutine reads its captures from the lambda object, so `driver` has to live while it
  // runs; as a parameter it lasts until run() returns.
  asio::co_spawn(io, driver(*this), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    driver_done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!end || !driver_done) && std::chrono::steady_clock::now() < limit) {
    io.run_for(std::chrono::milliseconds(20));
    // run_for() leaves the loop stopped once it is out of work, and without restart() the later
    // calls would return at once without running anything.
    if (io.stopped()) io.restart();
  }
  // Picks up the events sent after the driver's last wait.
  drain_events();
  return end;
}

void SessionHarness::start(cmd::Connect connect) {
  asio::co_spawn(io, run_session_with(state, std::move(connect), deps()),
                 [this](std::exception_ptr e, SessionResult r) {
                   if (e) std::rethrow_exception(e);
                   // A set `end` says only that the session is over; whether it ended normally or
                   // with an error is in the result inside.
                   end = std::move(r);
                 });
}

void SessionHarness::drain_events() {
  while (auto e = events.try_recv()) seen.push_back(std::move(*e));
}

asio::awaitable<void> SessionHarness::pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple hands back the error code instead of throwing, so a cancelled timer just ends the
  // pause early.
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> SessionHarness::wait_for(std::function<bool()> pred,
                                               std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Drained before the predicate runs, so it sees the newest events. The predicate also comes
    // before the deadline, so it is tried at least once, even with a limit of 0.
    drain_events();
    if (pred()) co_return true;
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await pause(std::chrono::milliseconds(1));
  }
}

asio::awaitable<bool> SessionHarness::wait_event(std::function<bool(const EngineEvent&)> pred,
                                                 std::chrono::milliseconds limit) {
  // Searches `seen` from its start, so an event that came before this call satisfies it too. To
  // wait for a second event of one kind, count them with wait_for().
  co_return co_await wait_for([&] { return std::any_of(seen.begin(), seen.end(), pred); }, limit);
}

// All samples are equal, so the frame's root mean square is the magnitude of `level`. The default
// 480 samples last 10 ms at the stream's 48000 Hz.
void SessionHarness::feed(float level, std::size_t samples) {
  (void)frames.send(audio::Frame(samples, level));
}

ToneEncoder::ToneEncoder(std::vector<float> frame)
    : encoder_(std::move(*client_core::new_voice_encoder())), frame_(std::move(frame)) {}

std::vector<std::uint8_t> ToneEncoder::next() {
  std::array<std::uint8_t, client_core::kMaxPacketBytes> buf{};
  auto n = client_core::encode_voice_frame(encoder_, frame_, buf);
  // Only the first *n bytes of the buffer belong to the packet.
  return {buf.begin(), buf.begin() + *n};
}

std::vector<float> sine_frame() {
  return vl::test::sine(440, 0.3f, 480);
}

// An event without a branch here gives its bare name.
std::string describe(const EngineEvent& e) {
  std::string out(record_name(e));
  if (auto* s = std::get_if<ev::Status>(&e)) out += "(" + s->text + ")";
  if (auto* s = std::get_if<ev::ChatUndelivered>(&e)) {
    // A post gives "(1,verloren)", an edit "(3,neu 40,Edit 40)" and a delete with an empty body
    // "(4,,Delete 41)". `message_id` is read only for changes other than Post, which must carry
    // one.
    out += fmt::format("({},{}", s->channel_id, s->body);
    if (s->change != ChatChange::Post)
      out += fmt::format(",{} {}", name(s->change), *s->message_id);
    if (s->refused) out += fmt::format(",refused {}", *s->refused);
    out += ")";
  }
  if (auto* s = std::get_if<ev::ChatDelivered>(&e)) out += fmt::format("({})", s->ref);
  if (auto* s = std::get_if<ev::Speaking>(&e))
    out += fmt::format("({},{})", s->user_id, s->speaking);
  if (auto* s = std::get_if<ev::Reconnecting>(&e)) out += fmt::format("({})", s->attempt);
  if (auto* s = std::get_if<ev::Connected>(&e)) out += fmt::format("({})", s->identity.user_id);
  if (auto* s = std::get_if<ev::EchoState>(&e)) out += fmt::format("({})", s->enabled);
  if (auto* s = std::get_if<ev::ConnectionLost>(&e)) out += "(" + s->text + ")";
  if (auto* s = std::get_if<ev::InputDeviceInUse>(&e)) out += "(" + s->name + ")";
  if (auto* s = std::get_if<ev::OutputDeviceInUse>(&e)) out += "(" + s->name + ")";
  if (auto* s = std::get_if<ev::JoinedVoice>(&e)) out += fmt::format("({})", s->channel_id);
  if (auto* s = std::get_if<ev::PresenceChanged>(&e)) {
    out += fmt::format("({},{})", s->user_id, static_cast<int>(s->presence));
  }
  return out;
}

std::vector<std::string> names(const std::vector<EngineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (is<ev::PacketRates>(e) || is<ev::MicLevel>(e)) continue;
    out.push_back(describe(e));
  }
  return out;
}

asio::awaitable<bool> started(SessionHarness& h) {
  co_return co_await h.wait_event(is<ev::OutputDeviceInUse>);
}

std::string failure_detail(const SessionResult& end) {
  // Tested first, because error() may be read only on a failed result.
  if (end) return "<normal end>";
  const auto* other = std::get_if<connect_error::Other>(&end.error());
  return other ? other->detail : connect_error_debug(end.error());
}

client_core::ClientError io_failure() {
  return client_core::ClientError::Io{std::make_error_code(std::errc::no_buffer_space),
                                      "no buffer"};
}

}  // namespace vl::engine::test
