// The session loop: start, connection set-up, the one waiting loop, the voice path, reconnect and
// the orderly end. Commands and server messages are in session_commands.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "session_impl.hpp"
#include "vl/engine/address.hpp"
#include "vl/engine/classify_error.hpp"
#include "vl/runtime/log.hpp"
#include "vl/telemetry/event.hpp"

namespace vl::engine {

namespace {

std::string display_name(const protocol::Identity& id) {
  return fmt::format("{}#{}", id.name, id.discriminator);
}
// Any role other than Admin is shown as Member.
const char* role_name(protocol::Role role) {
  return role == protocol::Role::Admin ? "Admin" : "Member";
}

telemetry::Event telemetry_event(telemetry::EventKind kind, telemetry::EventLevel level,
                                 std::string message) {
  telemetry::Event e = telemetry::Event::make(kind);
  e.level = level;
  e.message = std::move(message);
  return e;
}

using Resolved = std::expected<ResolvedServer, ConnectErrorKind>;

// The parameters are values because this coroutine runs detached and may outlive the one that
// started it. The result of the send is ignored: after a stop nobody may be waiting for the
// answer.
asio::awaitable<void> resolve_into(std::string server, HostLookup lookup,
                                   runtime::OneshotSender<Resolved> out) {
  Resolved resolved = co_await resolve_server(server, lookup);
  (void)out.send(std::move(resolved));
}

// A name lookup cannot be cancelled: it runs on by itself (with its own copy of the lookup),
// and a stop only stops waiting for it.
asio::awaitable<Resolved> resolve_detached(std::string server, HostLookup lookup) {
  // A literal address goes straight through resolve_server, with nothing detached. Only a name
  // takes the path through the oneshot.
  const ServerTarget target = parse_server_address(server);
  if (target.literal) co_return co_await resolve_server(server, lookup);
  auto [tx, rx] = runtime::make_oneshot<Resolved>();
  // The server string is copied here, not moved, because the error below still needs it.
  asio::co_spawn(co_await asio::this_coro::executor,
                 resolve_into(server, std::move(lookup), std::move(tx)), asio::detached);
  auto got = co_await rx.recv();
  // The receive fails only if the sender went away without sending, for instance when the lookup
  // ended with an exception, which asio::detached discards.
  if (!got) co_return std::unexpected(connect_error::NotFound{server, "lookup abandoned"});
  co_return std::move(*got);
}

}  // namespace

bool is_connection_lost(const ClientError& error) {
  return error.is<ClientError::QuicConnect>() || error.is<ClientError::QuicHandshake>() ||
         error.is<ClientError::QuicStream>() || error.is<ClientError::Closed>();
}

// The seed is read from deps_, not from the moved parameter. That works because deps_ is declared
// before rng_, so it is initialised first.
Session::Session(EngineState& state, cmd::Connect connect, SessionDeps deps)
    : st_(state), connect_(std::move(connect)), deps_(std::move(deps)), rng_(deps_.seed) {
  remote_speaking_.reserve(client_core::kMaxSenders);
}

void Session::emit(EngineEvent event) const {
  (void)st_.events.send(std::move(event));
}

asio::awaitable<SessionResult> Session::run() {
  emit(ev::Connecting{});
  // Disconnect and Shutdown count from here on, also while connecting.
  commands_attached_ = st_.commands.attach_scoped(wake_);
  // The steps of the start return an error or nullopt, and nullopt covers both success and a stop.
  // That is why stop_ or hold_commands is checked after them: without the check a stop during the
  // connect would go on with no client_.
  if (auto failed = co_await connect_first()) co_return failed_end(std::move(*failed));
  if (stop_) co_return co_await stopped_end();
  co_await presence(true, st_.now());
  if (hold_commands()) co_return co_await stopped_end();
  // The streams are opened once, before the first set-up, and stay open over reconnects. The
  // set-up needs them: lose_phase uses playback_.
  if (auto failed = open_audio()) co_return failed_end(std::move(*failed));
  if (hold_commands()) co_return co_await stopped_end();
  // set_up_connection rejoins the voice channel when this is true, which makes sense only after a
  // reconnect. Later passes leave it alone, so the channel survives a lost connection.
  in_voice_ = false;
  if (auto failed = co_await set_up_connection(false)) co_return failed_end(std::move(*failed));
  for (;;) {
    const LoopEnd end = co_await loop();
    // A stop is looked at before a loss: if both were found in one pass, the session ends and does
    // not reconnect.
    if (end.flow != Flow::Continue) {
      co_await orderly_end();
      co_return SessionEnd{end.flow == Flow::Shutdown};
    }
    // Giving up returns the plain error, not failed_end, because reconnect has already dropped the
    // held commands and reported what was undelivered.
    if (auto failed = co_await reconnect(end.at)) co_return std::unexpected(std::move(*failed));
    if (stop_) co_return co_await stopped_end();
    if (auto failed = co_await set_up_connection(true)) co_return failed_end(std::move(*failed));
  }
}

// The stop itself is not put into held_, and whatever was sent after it stays in the channel. With
// PostChat, then Disconnect, then another command waiting, held_ gets the post, stop_ becomes
// Disconnect and the third is not read. Once stop_ is set, further calls return true without
// reading.
bool Session::hold_commands() {
  if (stop_) return true;
  for (;;) {
    auto command = st_.commands.try_recv();
    if (!command) {
      // Every sender gone: nobody can end the session any more, so it ends as on Shutdown.
      if (command.error() == runtime::RecvError::Closed) stop_ = Flow::Shutdown;
      return stop_.has_value();
    }
    if (std::holds_alternative<cmd::Disconnect>(*command)) stop_ = Flow::Disconnect;
    if (std::holds_alternative<cmd::Shutdown>(*command)) stop_ = Flow::Shutdown;
    if (stop_) return true;
    held_.push_back(std::move(*command));
  }
}

// Every command, and the end of the command channel, wakes the watch: it looks only then.
asio::awaitable<void> Session::watch_for_stop() {
  auto cancel = co_await asio::this_coro::cancellation_state;
  // The commands are looked at before the first wait, so one that is already queued is not slept
  // over.
  while (!hold_commands()) {
    co_await wake_.wait();
    // When the watched operation ends first, the group cancels this coroutine. It then leaves here
    // without taking any more commands.
    if (cancel.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Runs the operation and watch_for_stop side by side; the first to end cancels the other. The
// group completes only when both have ended, so a stop is as quick as the operation's answer to
// cancellation. This is why a name lookup, which has none, is wrapped by resolve_detached.
template <class T>
asio::awaitable<std::optional<T>> Session::unless_stopped(asio::awaitable<T> op) {
  // An asio awaitable does not start until it is awaited or spawned, so with a stop already
  // waiting the operation never begins.
  if (hold_commands()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto [order, watch_error, op_error, value] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, watch_for_stop(), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(op), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)watch_error;
  // A stop seen in the same turn wins: what the operation made is dropped with it.
  if (stop_) co_return std::nullopt;
  // Rethrown only after the check of stop_: an operation cancelled by a stop may end with an
  // exception, and that must not replace the orderly end.
  if (op_error) std::rethrow_exception(op_error);
  co_return std::move(value);
}

// False means that a stop cut the wait short. The lambda returns a bool because unless_stopped
// puts the result in an optional, which cannot hold void.
asio::awaitable<bool> Session::pause(std::chrono::milliseconds d) {
  auto sleep = [](EngineWorld& world, std::chrono::milliseconds d) -> asio::awaitable<bool> {
    co_await world.sleep(d);
    co_return true;
  };
  co_return (co_await unless_stopped(sleep(st_.world, d))).has_value();
}

asio::awaitable<SessionResult> Session::stopped_end() {
  VL_INFO(kEngineLogTarget, "session disconnecting on request");
  // The order matters: the ledger closes its open entries, the held commands add theirs, and only
  // then is everything told to the interface. Reporting earlier would leave out what is added
  // after it.
  ledger_.end_of_connection();
  drop_held_commands();
  report_undelivered();
  // A connection found lost, or an attempt cut short, goes without Goodbye.
  if (client_ && !loss_reason_) co_await client_->close();
  client_.reset();
  // stop_ must be set by now; run comes here only after checking it or after hold_commands
  // returned true.
  co_return SessionEnd{*stop_ == Flow::Shutdown};
}

// A nullopt means connected or stopped; the caller tells them apart by stop_. The options filled
// in here stay in options_, and each reconnect uses them again, so the name is looked up once per
// session.
asio::awaitable<std::optional<ConnectErrorKind>> Session::connect_first() {
  auto looked_up = co_await unless_stopped(resolve_detached(connect_.server, st_.world.lookup));
  if (!looked_up) co_return std::nullopt;
  auto& resolved = *looked_up;
  if (!resolved) co_return std::move(resolved.error());
  options_.server_addr = resolved->addr;
  options_.server_name = std::move(resolved->server_name);
  options_.alpn = std::string(protocol::kAlpn);
  options_.name = connect_.name;
  options_.account_id = std::nullopt;
  options_.admin_token = connect_.admin_token;
  options_.root_pems = std::nullopt;
  options_.connect_timeout = std::chrono::seconds(5);
  // The keep-alive is a quarter of the idle timeout (15 s against 60 s), so a quiet connection
  // that still works is not timed out.
  options_.keep_alive = std::chrono::seconds(15);
  options_.idle_timeout = std::chrono::seconds(60);
  options_.voice_addr = std::nullopt;
  options_.client_token = st_.client_token;

  auto attempt = co_await unless_stopped(st_.world.connect(options_));
  if (!attempt) co_return std::nullopt;
  auto& connected = *attempt;
  if (!connected) co_return classify_client_error(connected.error(), options_.server_addr);
  // From here client_ is set, which the later steps rely on: stopped_end closes it, and
  // set_up_connection takes its receivers.
  client_ = std::move(*connected);
  const auto& id = client_->identity();
  own_user_id_ = id.user_id;
  const std::string display = display_name(id);
  VL_INFO(kEngineLogTarget, fmt::format("connected to {}", connect_.server),
          log::kv("user_id", own_user_id_), log::kv("display", display),
          log::kv("role", role_name(client_->role())));
  st_.telemetry.info(fmt::format("connected as {} (role={})", display, role_name(client_->role())));
  emit(ev::Connected{id, client_->role(), client_->channels()});
  co_return std::nullopt;
}

// Both streams are opened into locals before either member is set, so a failure leaves the session
// with neither and no device is announced.
std::optional<ConnectErrorKind> Session::open_audio() {
  auto capture = st_.world.open_capture(st_.settings.input_device);
  if (!capture) return capture_open_error(capture.error());
  auto playback = st_.world.open_playback(st_.settings.output_device);
  if (!playback) return playback_open_error(playback.error());  // the capture closes with it
  capture_ = std::move(*capture);
  playback_ = std::move(*playback);
  emit(ev::InputDeviceInUse{capture_->device_name});
  emit(ev::OutputDeviceInUse{playback_->device_name});
  // A captured frame now wakes the same wait as commands, packets and server messages, so the loop
  // needs no second thing to wait on.
  capture_->frames.attach(wake_);
  return std::nullopt;
}

// Runs after each connect. First it takes the new receivers, then it tells the server what it must
// know again, and last it resets the state of the voice path. The sends may fail without ending
// the session; a failing encoder ends it.
asio::awaitable<std::optional<ConnectErrorKind>> Session::set_up_connection(bool after_reconnect) {
  server_rx_ = client_->take_server_rx();
  voice_rx_ = client_->take_voice_rx();
  server_rx_.attach(wake_);
  voice_rx_.attach(wake_);
  if (in_voice_) co_await rejoin();
  // The echo setting lives in the engine state, not in the session, so it may already be on at the
  // first connect and is sent then too.
  if (st_.echo) co_await echo_resync();
  if (after_reconnect) {
    co_await resubscribe();
    co_await presence(true, st_.now());
  }
  auto encoder = deps_.make_encoder();
  if (!encoder) co_return encoder_error(encoder.error());
  encoder_ = std::move(*encoder);
  mixer_.emplace(kJitterDepth);
  // clear keeps the capacity reserved in the constructor, so marking speakers still does not
  // allocate after a reconnect.
  remote_speaking_.clear();
  track_ = CaptureTrack{};
  opus_buffer_.fill(0);
  mix_buffer_.fill(0.0f);
  packets_sent_ = 0;
  packets_received_ = 0;
  // Read after the sends above, which may have waited on the network. With an earlier time both
  // ticks would start late by that wait.
  const auto now = st_.now();
  mix_tick_.emplace(audio::kMixPeriod, now);
  stats_tick_.emplace(kStatsPeriod, now);
  lose_phase();
  co_return std::nullopt;
}

// A failure does not set loss_reason_, even if the new connection is already gone. The loop finds
// that out when a receiver reports Closed. With `what` as "rejoin 3", the telemetry text begins
// "rejoin 3 failed: ".
asio::awaitable<bool> Session::send_resync(protocol::ClientMessage msg, const char* warn,
                                           const std::string& what,
                                           std::optional<std::uint8_t> channel) {
  auto sent = co_await client_->send(std::move(msg));
  if (sent) co_return true;
  if (channel) {
    VL_WARN(kEngineLogTarget, warn, log::kv("err", sent.error()), log::kv("channel", *channel));
  } else {
    VL_WARN(kEngineLogTarget, warn, log::kv("err", sent.error()));
  }
  st_.telemetry.send(telemetry_event(telemetry::EventKind::Log, telemetry::EventLevel::Warn,
                                     fmt::format("{} failed: {}", what, sent.error().message())));
  co_return false;
}

asio::awaitable<void> Session::rejoin() {
  protocol::ClientMessage msg = protocol::client::JoinChannel{voice_channel_};
  if (co_await send_resync(std::move(msg), "rejoin failed",
                           fmt::format("rejoin {}", voice_channel_), voice_channel_)) {
    VL_INFO(kEngineLogTarget, "rejoined channel after reconnect",
            log::kv("channel", voice_channel_));
    st_.telemetry.info(fmt::format("rejoined channel {}", voice_channel_));
  }
}

asio::awaitable<void> Session::echo_resync() {
  protocol::ClientMessage msg = protocol::client::SetEcho{true};
  co_await send_resync(std::move(msg), "echo resync failed", "echo resync");
}

asio::awaitable<void> Session::resubscribe() {
  // Only channels the new server still has as threaded stay subscribed.
  std::set<std::uint8_t> kept;
  // Keeps the ids that are both subscribed and still threaded. If 2, 5 and 7 were subscribed and
  // the server now has 2 and 5 as threaded and 7 as another kind, 2 and 5 remain.
  for (const auto& ch : client_->channels()) {
    if (ch.kind == protocol::ChannelKind::Threaded && subscribed_.contains(ch.id))
      kept.insert(ch.id);
  }
  // Stored before the sends and whatever their outcome, so an id whose send fails is tried again
  // after the next reconnect.
  subscribed_ = kept;
  for (std::uint8_t id : kept) {
    protocol::ClientMessage msg = protocol::client::SubscribeChat{id};
    co_await send_resync(std::move(msg), "resubscribe failed", fmt::format("resubscribe {}", id),
                         id);
  }
}

// Each pass drains the hotkeys, takes all waiting commands and then does at most one piece of
// other work. Commands are thus looked at between any two frames, packets or ticks, however busy
// the channels are. A LoopEnd with Flow::Continue means that the connection was lost.
asio::awaitable<Session::LoopEnd> Session::loop() {
  for (;;) {
    const auto woke = st_.now();
    deps_.services.drain_hotkey_events(st_, woke);
    const Taken taken = co_await take_commands(woke);
    // Commands may have waited on the network: what follows goes by a time read after them.
    const auto now = taken.any ? st_.now() : woke;
    if (taken.flow != Flow::Continue || loss_reason_) co_return LoopEnd{taken.flow, now};
    bool handled = co_await run_one_branch(now);
    if (loss_reason_) co_return LoopEnd{Flow::Continue, now};
    // Sleeps only after a pass in which no branch had work, and no longer than to the nearer tick.
    // With the mix tick due in 7 ms and the stats tick in 700 ms, the wait is at most 7 ms, or
    // less if a channel wakes it.
    if (!handled) co_await wake_.wait_for(std::min(mix_tick_->due(), stats_tick_->due()) - now);
  }
}

asio::awaitable<Session::Taken> Session::take_commands(EngineClock::time_point now) {
  Taken taken;
  for (;;) {
    std::optional<EngineCommand> command;
    if (!held_.empty()) {
      // Taken while connecting or reconnecting: they come before anything sent since.
      command = std::move(held_.front());
      held_.pop_front();
    } else if (auto next = st_.commands.try_recv()) {
      command = std::move(*next);
    } else {
      // Every sender gone: nobody can end the session any more, so it ends as on Shutdown.
      if (next.error() == runtime::RecvError::Closed) taken.flow = Flow::Shutdown;
      co_return taken;
    }
    taken.any = true;
    taken.flow = co_await handle_command(std::move(*command), now);
    // Leaves the remaining commands where they are. After a loss, those in held_ wait there for
    // the reconnect, which drops the edits and deletes and keeps the rest for the next loop.
    if (taken.flow != Flow::Continue || loss_reason_) co_return taken;
  }
}

// Tries the branches in a circle from a random start and runs the first that has work; false when
// none has. A fixed start would let a busy early branch, such as voice packets, hold back the
// ticks. If the random number is 13, 13 % 5 = 3, so the order is MixTick, StatsTick, Capture,
// VoiceIn, ServerIn.
asio::awaitable<bool> Session::run_one_branch(EngineClock::time_point now) {
  enum class Branch : unsigned { Capture, VoiceIn, ServerIn, MixTick, StatsTick };
  // Counted from the last enumerator: a new branch goes before StatsTick, or this line must change
  // with it.
  constexpr unsigned kBranches = static_cast<unsigned>(Branch::StatsTick) + 1;
  const unsigned first = static_cast<unsigned>(rng_() % kBranches);
  for (unsigned i = 0; i < kBranches; ++i) {
    switch (static_cast<Branch>((first + i) % kBranches)) {
      case Branch::Capture: {
        auto frame = capture_->frames.try_recv();
        if (!frame) break;  // empty, or ended: left out of this wait
        on_frame(*frame);
        co_return true;
      }
      case Branch::VoiceIn: {
        auto packet = voice_rx_.try_recv();
        if (packet) {
          on_voice_packet(std::move(*packet), now);
          co_return true;
        }
        // Empty and Closed are told apart here: an empty channel passes the turn to the next
        // branch, a closed one means the connection is lost.
        if (packet.error() == runtime::RecvError::Closed) {
          loss_reason_ = "voice channel closed";
          co_return true;
        }
        break;
      }
      case Branch::ServerIn: {
        auto message = server_rx_.try_recv();
        if (message) {
          handle_server_message(std::move(*message));
          co_return true;
        }
        if (message.error() == runtime::RecvError::Closed) {
          loss_reason_ = "control stream closed";
          co_return true;
        }
        break;
      }
      case Branch::MixTick: {
        if (!mix_tick_->ready(now)) break;
        // The due time is read before fire moves the tick on, since on_mix_tick needs it to tell
        // how late this tick ran. fire comes before the handler because keep_in_phase works from
        // the next due time and may move it.
        const auto due = mix_tick_->due();
        mix_tick_->fire(now);
        on_mix_tick(now, due);
        co_return true;
      }
      case Branch::StatsTick: {
        if (!stats_tick_->ready(now)) break;
        stats_tick_->fire(now);
        co_await on_stats_tick(now);
        co_return true;
      }
    }
  }
  co_return false;
}

// One captured frame: the level for the meter, the gate's decision, then encoding and sending if
// the gate is open. The loudness is worked out once and serves both meter and gate.
void Session::on_frame(const audio::Frame& frame) {
  const float loudness = frame_loudness(frame);
  if (track_.count_frame()) emit(ev::MicLevel{loudness});
  CaptureControl& control = *st_.capture;
  GateInput in;
  in.in_voice = in_voice_;
  in.muted = control.muted.load();
  // While muted, the transmit settings and the push-to-talk state are not read, and the gate gets
  // their defaults.
  if (!in.muted) {
    in.settings = transmit_settings(control);
    in.ptt_pressed = control.ptt_pressed.load();
  }
  in.loudness = loudness;
  std::uint32_t hangover = control.hangover_left.load();
  // The gate changes the hangover count through the reference, and the new value is written back
  // for the next frame. The count lives in the shared control, so a new connection does not reset
  // it.
  const bool open = transmit_gate(in, hangover);
  control.hangover_left.store(hangover);
  if (open) {
    auto n = encoder_->encode(frame, opus_buffer_);
    if (n) {
      // Only the first n bytes belong to this packet; the buffer is reused and may hold older
      // bytes after them.
      auto sent = client_->send_voice(std::span<const std::uint8_t>(opus_buffer_.data(), *n));
      if (sent) {
        ++packets_sent_;
      } else {
        // A failed voice send drops this frame only and never sets loss_reason_; a dead connection
        // shows itself by a closed receiver.
        VL_TRACE(kEngineLogTarget, "voice send failed (non-fatal)", log::kv("err", sent.error()));
      }
    }
  }
  // The mark follows the gate, not the send, so a frame that could not be encoded or sent does not
  // end it.
  if (auto speaking = track_.after_gate(open)) emit(ev::Speaking{own_user_id_, *speaking});
}

void Session::mark_remote_speaking(std::uint32_t user) {
  // The binary search needs the list sorted, and inserting at the found place keeps it so. With 3
  // and 9 marked, user 5 goes between them and gets one event; the next packet from 5 finds the
  // mark and emits nothing.
  auto it = std::lower_bound(remote_speaking_.begin(), remote_speaking_.end(), user);
  if (it != remote_speaking_.end() && *it == user) return;
  remote_speaking_.insert(it, user);
  emit(ev::Speaking{user, true});
}

void Session::end_remote(std::uint32_t user) {
  auto it = std::lower_bound(remote_speaking_.begin(), remote_speaking_.end(), user);
  // A user without a mark gets no event, so Speaking false is sent only after a Speaking true.
  if (it == remote_speaking_.end() || *it != user) return;
  remote_speaking_.erase(it);
  emit(ev::Speaking{user, false});
}

void Session::unmark_remote(std::uint32_t user) {
  auto it = std::lower_bound(remote_speaking_.begin(), remote_speaking_.end(), user);
  if (it != remote_speaking_.end() && *it == user) remote_speaking_.erase(it);
}

void Session::on_voice_packet(protocol::VoicePacket packet, EngineClock::time_point now) {
  // Read before the packet is moved into the mixer.
  const std::uint32_t sender = packet.sender_id;
  auto pushed = mixer_->push_packet(std::move(packet), now);
  // Counts each packet that arrived, also one the mixer did not take.
  ++packets_received_;
  // A new sender may push an old one out of the mixer. The old one's mark ends here, as no later
  // packet or mix would end it on its own.
  if (pushed && pushed->evicted) end_remote(*pushed->evicted);
  // A sender the full mixer had no room for is not heard, so it does not speak either.
  if (pushed && !pushed->taken) return;
  mark_remote_speaking(sender);
}

void Session::on_mix_tick(EngineClock::time_point now, EngineClock::time_point due) {
  mix_frame();
  // The second mix makes up for a frame the queue's margin lost; a tick never mixes more than two.
  if (keep_in_phase(now, due)) mix_frame();
}

void Session::mix_frame() {
  auto active = mixer_->mix(mix_buffer_);
  if (!active) return;
  playback_->queue->push(mix_buffer_);
  // The marks end together, once a mix finds nobody active. If 3 and 9 are marked and only 3 falls
  // silent, both stay marked here until 9 is silent too. The frame is queued in either case, so
  // playback keeps being fed.
  if (*active == 0 && !remote_speaking_.empty()) {
    for (std::uint32_t user : remote_speaking_) emit(ev::Speaking{user, false});
    remote_speaking_.clear();
  }
}

// Works in two states. Without margin_ it looks for the device's phase, and each tick returns
// false until the grid can be moved. With margin_ it holds the phase and adjusts the queue's
// margin, and only then can it ask for an extra mix.
bool Session::keep_in_phase(EngineClock::time_point now, EngineClock::time_point due) {
  using audio::kMixLead;
  audio::PlaybackQueue& queue = *playback_->queue;
  if (margin_) {
    const unsigned kept = margin_->frames();
    // now - due is the lateness of this tick: due at 40 ms and run at 43 ms gives 3 ms. The margin
    // is chosen from it and from the underrun count.
    const unsigned frames = margin_->on_tick(now, now - due, kMixLead, queue.underruns());
    // margin_ counts frames while the queue takes samples, hence the product. The queue is told
    // only when the number changes.
    if (frames != kept) queue.set_margin(frames * client_core::kFrameSamples);
    return audio::makes_up_skipped_slot(now - due, kMixLead, queue.size(), frames);
  }
  // The queue stamps the device's callbacks on this session's clock (lose_phase).
  const auto device = queue.device_timing();
  // No timing yet: the device has not shown its periods, so the margin stays and the next tick
  // asks again.
  if (!device) return false;
  const auto next = audio::aligned_due(mix_tick_->due(), device->on_time, device->period(),
                                       audio::kMixPeriod, kMixLead);
  // A device period the tick cannot follow keeps the frame of margin; a slot that would lie
  // behind this moment waits for the next tick.
  if (!next || *next <= now) return false;
  mix_tick_->move_to(*next);
  // Starts from the current underrun count, so underruns from before the phase was found are not
  // held against the new margin.
  margin_.emplace(now, queue.underruns());
  // Once the ticks are aligned with the device, the frame of margin set by lose_phase is no longer
  // needed as a start; on_tick raises it again if stalls ask for it.
  queue.set_margin(0);
  return false;
}

// Puts keep_in_phase back to searching. The device's callbacks must be stamped by the session's
// clock, because aligned_due compares them with the mix tick's due time. Needs an open playback
// stream.
void Session::lose_phase() {
  margin_.reset();
  playback_->queue->stamp_with(st_.world.clock);
  playback_->queue->set_margin(audio::kShedKeep);
}

asio::awaitable<void> Session::on_stats_tick(EngineClock::time_point now) {
  co_await presence(false, now);
  // The counts go out undivided: with a tick each second, 50 packets since the last one are
  // reported as 50 per second. They are zeroed below so that each report covers only its own
  // period.
  emit(ev::PacketRates{packets_sent_, packets_received_});
  st_.telemetry.metric("client.packets_sent_per_s", static_cast<double>(packets_sent_));
  st_.telemetry.metric("client.packets_recv_per_s", static_cast<double>(packets_received_));
  packets_sent_ = 0;
  packets_received_ = 0;
}

// Must run before own_user_id_ changes in a reconnect, so that the ending event carries the same
// id as the one that began the mark. Resetting the hold as well lets the next connection start
// with no speech left over.
void Session::end_speaking_marks() {
  for (std::uint32_t user : remote_speaking_) emit(ev::Speaking{user, false});
  remote_speaking_.clear();
  if (track_.self_speaking) emit(ev::Speaking{own_user_id_, false});
  track_.self_speaking = false;
  track_.speak_hold = 0;
}

// Only commands for which the ledger makes a report are told to the interface; the others vanish
// silently. The reports are just stored here, so report_undelivered must follow.
void Session::drop_held_commands() {
  for (auto& command : held_) {
    if (auto report = ledger_.report_of(command)) ledger_.not_sent(std::move(*report));
  }
  held_.clear();
}

// Posts stay, since they name no old message, and so do commands without a report. The rest keep
// their order in held_.
void Session::drop_held_changes() {
  std::erase_if(held_, [&](const EngineCommand& command) {
    if (std::holds_alternative<cmd::PostChat>(command)) return false;
    auto report = ledger_.report_of(command);
    if (report) ledger_.not_sent(std::move(*report));
    return report.has_value();
  });
}

void Session::report_undelivered() {
  for (auto& report : ledger_.take_undelivered()) emit(std::move(report));
}

std::unexpected<ConnectErrorKind> Session::failed_end(ConnectErrorKind kind) {
  ledger_.end_of_connection();
  drop_held_commands();
  report_undelivered();
  return std::unexpected(std::move(kind));
}

void Session::log_failed_attempt(std::uint32_t attempt, const std::string& err) {
  VL_WARN(kEngineLogTarget, "reconnect failed", log::kv("err", err), log::kv("attempt", attempt));
  st_.telemetry.send(telemetry_event(telemetry::EventKind::Log, telemetry::EventLevel::Warn,
                                     fmt::format("reconnect attempt {} failed: {}", attempt, err)));
}

// nullopt: connected again, or stopped (stop_ set). The rule (ReconnectPolicy) decides each
// step; this carries it out.
asio::awaitable<std::optional<ConnectErrorKind>> Session::reconnect(
    EngineClock::time_point lost_at) {
  // Needs loss_reason_ to be set, which the loop ensures before it returns a loss.
  const std::string reason = *loss_reason_;
  ledger_.end_of_connection();
  end_speaking_marks();
  ReconnectStep step = reconnect_policy_.on_lost(reason, lost_at);
  // The policy may count this loss as the failure of an attempt. It is then logged as such, and
  // the interface gets no second "connection lost" status.
  if (step.failed) {
    log_failed_attempt(*step.failed, reason);
  } else {
    VL_WARN(kEngineLogTarget, "connection lost; entering reconnect", log::kv("reason", reason));
    st_.telemetry.send(telemetry_event(telemetry::EventKind::Error, telemetry::EventLevel::Error,
                                       fmt::format("connection lost: {}", reason)));
    emit(ev::Status{fmt::format("connection lost: {}", reason)});
  }
  for (;;) {
    if (auto* end = std::get_if<ReconnectGiveUp>(&step.next)) {
      emit(ev::ConnectionLost{end->connection_lost});
      drop_held_commands();
      report_undelivered();
      co_return reconnect_gave_up(end->reason);
    }
    const ReconnectAttempt next = std::get<ReconnectAttempt>(step.next);
    // A false from pause means a stop; stop_ is set, and run goes on to stopped_end.
    if (next.pause && !co_await pause(*next.pause)) co_return std::nullopt;
    const std::uint32_t attempt = next.number;
    VL_INFO(kEngineLogTarget, "reconnect attempt", log::kv("attempt", attempt),
            log::kv("max", kReconnectAttempts));
    st_.telemetry.info(fmt::format("reconnect attempt {}/{}", attempt, kReconnectAttempts));
    emit(ev::Reconnecting{attempt});
    auto tried = co_await unless_stopped(st_.world.connect(options_));
    if (!tried) co_return std::nullopt;
    auto& connected = *tried;
    if (connected) {
      VL_INFO(kEngineLogTarget, "reconnect ok", log::kv("attempt", attempt));
      st_.telemetry.info(fmt::format("reconnect ok on attempt {}", attempt));
      // The old connection and everything of it goes: receivers, encoder, mixer, ticks.
      server_rx_ = {};
      voice_rx_ = {};
      client_ = std::move(*connected);
      reconnect_policy_.on_connected(st_.now());
      own_user_id_ = client_->identity().user_id;
      // Edits and deletes typed before this connection was told name the old one's messages,
      // which it may not change: they are reported, not sent.
      (void)hold_commands();
      // A stop found by the hold_commands call above is not lost: it stays in stop_, and run
      // checks that as soon as this returns.
      drop_held_changes();
      ledger_.connected();  // ids and the own user belong to the old connection
      emit(ev::Connected{client_->identity(), client_->role(), client_->channels()});
      emit(ev::Reconnected{});
      report_undelivered();
      // Frames captured while nobody could hear are never sent.
      while (capture_->frames.try_recv()) {
      }
      // Without this the new loop would end in its first pass, and a stop from now on would skip
      // the Goodbye.
      loss_reason_.reset();
      co_return std::nullopt;
    }
    const std::string err = connected.error().message();
    step = reconnect_policy_.on_attempt_failed(err);
    // on_attempt_failed must fill in step.failed, as it is read here unchecked. The loop then
    // carries out the new step: another attempt or giving up.
    log_failed_attempt(*step.failed, err);
  }
}

// held_ needs no dropping here. A Disconnect or Shutdown is never put into it, and held commands
// are taken before the channel is read, so it is empty by the time a stop from the channel
// arrives.
asio::awaitable<void> Session::orderly_end() {
  VL_INFO(kEngineLogTarget, "session disconnecting on request");
  ledger_.end_of_connection();
  report_undelivered();
  co_await client_->close();
}

}  // namespace vl::engine

namespace vl::engine {

// The session lives in this coroutine's frame, so it stays valid over every wait in run. The
// engine state is held by reference and must outlive it.
asio::awaitable<SessionResult> run_session_with(EngineState& state, cmd::Connect connect,
                                                SessionDeps deps) {
  Session session(state, std::move(connect), std::move(deps));
  co_return co_await session.run();
}

}  // namespace vl::engine
