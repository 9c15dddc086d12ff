// What each command does during a session, and what each server message becomes.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "session_impl.hpp"
#include "vl/engine/engine_commands.hpp"
#include "vl/protocol/format.hpp"
#include "vl/runtime/log.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::engine {

namespace proto = vl::protocol;
namespace pc = vl::protocol::client;
namespace ps = vl::protocol::server;

asio::awaitable<void> Session::presence(bool forced, EngineClock::time_point now) {
  co_await deps_.services.update_presence(st_, own_user_id_, client_.get(), forced, now);
}

// True when sent. A failure is the loss reason when the connection is gone, else a Status line
// (after the WARN log, when the command has one).
asio::awaitable<bool> Session::send_command(proto::ClientMessage msg, SendFailure failure) {
  auto sent = co_await client_->send(std::move(msg));
  if (sent) co_return true;
  send_failed(sent.error(), failure);
  co_return false;
}

void Session::send_failed(const ClientError& err, const SendFailure& failure) {
  const std::string text = err.message();
  if (is_connection_lost(err)) {
    loss_reason_ = fmt::format(failure.lost.value_or(failure.status), std::string_view(text));
    return;
  }
  if (failure.warn && failure.channel) {
    VL_WARN(kEngineLogTarget, failure.warn, log::kv("err", err),
            log::kv("channel", *failure.channel));
  } else if (failure.warn) {
    VL_WARN(kEngineLogTarget, failure.warn, log::kv("err", err));
  }
  emit(ev::Status{fmt::format(failure.status, std::string_view(text))});
}

// Nothing of it is sent again: what does not go out is undelivered, told at once while the
// connection lasts, else once the reconnect has an outcome.
asio::awaitable<void> Session::send_chat(proto::ClientMessage msg, FailureText status,
                                         ev::ChatUndelivered report) {
  if (const auto nonce = ledger_.ping_before(client_->written())) {
    if (!co_await send_ping(*nonce, status)) {
      ledger_.not_sent(std::move(report));
      if (!loss_reason_) report_undelivered();
      co_return;
    }
  }
  auto sent = co_await client_->send(std::move(msg));
  if (!sent) {
    ledger_.not_sent(std::move(report));
    send_failed(sent.error(), {.status = status});
    if (!loss_reason_) report_undelivered();
    co_return;
  }
  co_await send_ping(ledger_.sent(std::move(report)), status);
}

asio::awaitable<bool> Session::send_ping(std::uint64_t nonce, FailureText status) {
  proto::ClientMessage ping = pc::Ping{nonce};
  auto sent = co_await client_->send(std::move(ping));
  if (sent) {
    ledger_.pinged(nonce, client_->written());
    co_return true;
  }
  send_failed(sent.error(), {.status = status});
  co_return false;
}

void Session::on_pong(std::uint64_t nonce) {
  for (auto& answer : ledger_.on_pong(nonce)) {
    std::visit([&](auto& a) { emit(std::move(a)); }, answer);
  }
}

asio::awaitable<void> Session::request(proto::ClientMessage msg, FailureText status) {
  co_await send_command(std::move(msg), {.status = status});
}

asio::awaitable<Session::Flow> Session::handle_command(EngineCommand command,
                                                       EngineClock::time_point now) {
  Flow flow = Flow::Continue;
  const SessionStreams streams{
      [this](std::optional<std::string> name) { switch_input(std::move(name)); },
      [this](std::optional<std::string> name) { switch_output(std::move(name)); }};
  // Each handler does its part at once and returns what is left to wait for, so no message
  // built as a temporary sits in a statement with co_await (g++ 12 mishandles those).
  auto handlers = runtime::Overload{
      [](cmd::Connect&) { return done(); },  // the running session goes on with its server
      [&](cmd::Disconnect&) {
        flow = Flow::Disconnect;
        return done();
      },
      [&](cmd::JoinVoice& c) { return join_voice(c.channel_id); },
      // The session's own user and connection learn of a presence change.
      [&](runtime::AlternativeOf<OwnStateCommand> auto& c) {
        return handle_own_state_command(st_, deps_.services, {own_user_id_, client_.get()},
                                        std::move(c), now, &streams);
      },
      [&](cmd::SetEcho& c) { return set_echo(c.enabled); },
      [&](cmd::SubscribeChat& c) {
        subscribed_.insert(c.channel_id);  // kept for a reconnect whatever the send does
        return request(std::move(c), "subscribe chat: {}");
      },
      [&](cmd::UnsubscribeChat& c) {
        subscribed_.erase(c.channel_id);
        return request(std::move(c), "unsubscribe chat: {}");
      },
      [&](cmd::PostChat& c) {
        auto report = *ledger_.report_of(c);
        return send_chat(std::move(c), "post chat: {}", std::move(report));
      },
      [&](cmd::FetchHistory& c) { return request(std::move(c), "fetch chat history: {}"); },
      [&](cmd::EditChat& c) {
        auto report = *ledger_.report_of(c);
        return send_chat(std::move(c), "edit chat: {}", std::move(report));
      },
      [&](cmd::DeleteChat& c) {
        auto report = *ledger_.report_of(c);
        return send_chat(std::move(c), "delete chat: {}", std::move(report));
      },
      [&](cmd::CreateChannel& c) { return request(std::move(c), "create channel: {}"); },
      [&](cmd::EditChannel& c) { return request(std::move(c), "edit channel: {}"); },
      [&](cmd::DeleteChannel& c) { return request(std::move(c), "delete channel: {}"); },
      [&](cmd::ReorderChannels& c) { return request(std::move(c), "reorder channels: {}"); },
      [&](cmd::SetUserVolume& c) {
        mixer_->set_gain(c.user_id, c.volume);
        return done();
      },
      [&](cmd::SetUserMuted& c) {
        mixer_->set_muted(c.user_id, c.muted);
        return done();
      },
      [&](cmd::Kick& c) { return request(std::move(c), "kick: {}"); },
      [&](cmd::Ban& c) { return request(std::move(c), "ban: {}"); },
      [&](cmd::Shutdown&) {
        flow = Flow::Shutdown;
        return done();
      },
  };
  asio::awaitable<void> rest = std::visit(handlers, command);
  co_await std::move(rest);
  co_return flow;
}

asio::awaitable<void> Session::join_voice(std::uint8_t channel) {
  proto::ClientMessage msg = pc::JoinChannel{channel};
  if (co_await send_command(
          std::move(msg),
          {.status = "join: {}", .warn = "join failed (non-fatal)", .channel = channel})) {
    in_voice_ = true;
    voice_channel_ = channel;
    emit(ev::JoinedVoice{channel});
  }
}

asio::awaitable<void> Session::set_echo(bool enabled) {
  st_.echo = enabled;  // the wish stands whatever the send does
  proto::ClientMessage msg = pc::SetEcho{enabled};
  if (co_await send_command(std::move(msg), {.status = "echo: {}",
                                             .lost = FailureText("set echo: {}"),
                                             .warn = "echo command failed (non-fatal)"})) {
    emit(ev::EchoState{enabled});
  }
}

void Session::switch_input(std::optional<std::string> name) {
  st_.settings.input_device = name;
  auto opened = st_.world.open_capture(name);
  if (!opened) {
    emit(ev::Status{fmt::format("input device: {}", opened.error().message())});
    return;
  }
  emit(ev::InputDeviceInUse{opened->device_name});
  capture_.reset();  // the old stream closes before the new one takes its place
  capture_ = std::move(*opened);
  capture_->frames.attach(wake_);
}

void Session::switch_output(std::optional<std::string> name) {
  st_.settings.output_device = name;
  auto opened = st_.world.open_playback(name);
  if (!opened) {
    emit(ev::Status{fmt::format("output device: {}", opened.error().message())});
    return;
  }
  emit(ev::OutputDeviceInUse{opened->device_name});
  playback_.reset();
  playback_ = std::move(*opened);
  lose_phase();
}

void Session::handle_server_message(proto::ServerMessage message) {
  std::visit(runtime::Overload{
                 // The handshake's Welcome is the connection's; a Pong settles the chat before it.
                 [](ps::Welcome&) {},
                 [&](ps::Pong& m) { on_pong(m.nonce); },
                 [&](ps::Error& m) { on_server_error(m); },
                 [&](ps::Kicked& m) {
                   emit(ev::Status{fmt::format("Du wurdest vom Server entfernt: {}", m.reason)});
                 },
                 // Every other message reaches the interface as the event that carries it.
                 [&]<Forwarded M>(M& m) {
                   learn(m);
                   emit(EventOf<M>{std::move(m)});
                 },
             },
             message);
}

// What the session keeps of the records it forwards; the others it passes on untouched.
void Session::learn(const ps::UserLeft& m) {
  mixer_->remove_peer(m.user_id);
  unmark_remote(m.user_id);
}

void Session::learn(const ps::MessageHistory& m) {
  for (const auto& message : m.messages) ledger_.note_message(message, own_user_id_);
}

void Session::learn(const ps::MessagePosted& m) {
  ledger_.note_message(m.msg, own_user_id_);
}

void Session::learn(const ps::ChannelDeleted& m) {
  subscribed_.erase(m.id);
}

// Peers the new member list no longer has leave the mix (without a Speaking end).
void Session::learn(const ps::ChannelState& m) {
  std::unordered_set<std::uint32_t> present;
  for (const auto& u : m.users) present.insert(u.id);
  for (std::uint32_t id : mixer_->peer_ids()) {
    if (present.contains(id)) continue;
    mixer_->remove_peer(id);
    unmark_remote(id);
  }
}

void Session::on_server_error(ps::Error& m) {
  const std::string code(proto::name(m.code));
  VL_WARN(kEngineLogTarget, "server error", log::kv("code", code), log::kv("message", m.message));
  std::string text = fmt::format("{}: {}", code, m.message);
  ledger_.on_error(text);
  emit(ev::Status{std::move(text)});
}

}  // namespace vl::engine
