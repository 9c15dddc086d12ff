// What each command does during a session, and what each server message becomes.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "session_impl.hpp"
#include "vl/protocol/format.hpp"
#include "vl/runtime/log.hpp"

namespace vl::engine {

namespace proto = vl::protocol;
namespace pc = vl::protocol::client;
namespace ps = vl::protocol::server;

asio::awaitable<void> Session::presence(bool forced) {
  if (deps_.update_presence) co_await deps_.update_presence(st_, own_user_id_, client_.get(), forced);
}

// True when sent. A failure is the loss reason when the connection is gone, else a Status line
// (after the WARN log, when the command has one).
asio::awaitable<bool> Session::send_command(proto::ClientMessage msg, SendFailure failure) {
  auto sent = co_await client_->send(std::move(msg));
  if (sent) co_return true;
  const auto& err = sent.error();
  if (is_connection_lost(err)) {
    loss_reason_ =
        fmt::format(fmt::runtime(failure.lost ? failure.lost : failure.status), err.message());
    co_return false;
  }
  if (failure.warn && failure.channel) {
    VL_WARN(kEngineLogTarget, failure.warn, log::kv("err", err),
            log::kv("channel", *failure.channel));
  } else if (failure.warn) {
    VL_WARN(kEngineLogTarget, failure.warn, log::kv("err", err));
  }
  emit(ev::Status{fmt::format(fmt::runtime(failure.status), err.message())});
  co_return false;
}

asio::awaitable<Session::Flow> Session::handle_command(EngineCommand command) {
  switch (command.index()) {
    case 0:  // Connect: the running session goes on with its server
      co_return Flow::Continue;
    case 1:
      co_return Flow::Disconnect;
    case 2: {
      const std::uint8_t channel = std::get<cmd::JoinVoice>(command).channel_id;
      proto::ClientMessage msg = pc::JoinChannel{channel};
      if (co_await send_command(std::move(msg),
                                {"join: {}", nullptr, "join failed (non-fatal)", channel})) {
        in_voice_ = true;
        voice_channel_ = channel;
        emit(ev::JoinedVoice{channel});
      }
      co_return Flow::Continue;
    }
    case 3:
      set_transmit_settings(*st_.capture, std::get<cmd::SetTransmitMode>(command).settings);
      co_return Flow::Continue;
    case 4: {
      const bool pressed = std::get<cmd::PttPressed>(command).pressed;
      st_.capture->ptt_pressed.store(pressed);
      if (pressed) {
        st_.last_activity = st_.now();
        co_await presence(false);
      }
      co_return Flow::Continue;
    }
    case 5:
      if (deps_.send_device_lists) deps_.send_device_lists(st_);
      co_return Flow::Continue;
    case 6: {
      std::string key = std::move(std::get<cmd::SetPttKey>(command).key);
      // A key held while it is rebound never sees its release.
      st_.capture->ptt_pressed.store(false);
      if (deps_.rebind_hotkey) co_await deps_.rebind_hotkey(st_, std::move(key));
      co_return Flow::Continue;
    }
    case 7:
      switch_input(std::move(std::get<cmd::SetInputDevice>(command).name));
      co_return Flow::Continue;
    case 8:
      switch_output(std::move(std::get<cmd::SetOutputDevice>(command).name));
      co_return Flow::Continue;
    case 9: {
      const bool enabled = std::get<cmd::SetEcho>(command).enabled;
      st_.echo = enabled;  // the wish stands whatever the send does
      proto::ClientMessage msg = pc::SetEcho{enabled};
      if (co_await send_command(std::move(msg),
                                {"echo: {}", "set echo: {}", "echo command failed (non-fatal)"})) {
        emit(ev::EchoState{enabled});
      }
      co_return Flow::Continue;
    }
    case 10:
      st_.presence_manual = std::get<cmd::SetPresence>(command).presence;
      st_.last_activity = st_.now();
      co_await presence(true);
      co_return Flow::Continue;
    case 11:
      st_.afk_idle_seconds = std::get<cmd::SetAfkSeconds>(command).seconds;
      co_await presence(false);
      co_return Flow::Continue;
    case 12: {
      const bool enabled = std::get<cmd::SetGlobalHotkey>(command).enabled;
      if (!enabled) st_.capture->ptt_pressed.store(false);  // its release would never come
      if (deps_.set_global_hotkey_enabled) co_await deps_.set_global_hotkey_enabled(st_, enabled);
      co_return Flow::Continue;
    }
    case 13:
      st_.last_activity = st_.now();
      co_await presence(false);
      co_return Flow::Continue;
    case 14: {
      const std::uint8_t channel = std::get<cmd::SubscribeChat>(command).channel_id;
      subscribed_.insert(channel);  // kept for a reconnect whatever the send does
      proto::ClientMessage msg = pc::SubscribeChat{channel};
      co_await send_command(std::move(msg), "subscribe chat: {}");
      co_return Flow::Continue;
    }
    case 15: {
      const std::uint8_t channel = std::get<cmd::UnsubscribeChat>(command).channel_id;
      subscribed_.erase(channel);
      proto::ClientMessage msg = pc::UnsubscribeChat{channel};
      co_await send_command(std::move(msg), "unsubscribe chat: {}");
      co_return Flow::Continue;
    }
    case 16: {
      auto& c = std::get<cmd::PostChat>(command);
      proto::ClientMessage msg = pc::PostMessage{c.channel_id, c.parent_id, std::move(c.body)};
      co_await send_command(std::move(msg), "post chat: {}");
      co_return Flow::Continue;
    }
    case 17: {
      auto& c = std::get<cmd::FetchHistory>(command);
      proto::ClientMessage msg = pc::FetchHistory{c.channel_id, c.before, c.limit};
      co_await send_command(std::move(msg), "fetch chat history: {}");
      co_return Flow::Continue;
    }
    case 18: {
      auto& c = std::get<cmd::EditChat>(command);
      proto::ClientMessage msg = pc::EditMessage{c.id, std::move(c.body)};
      co_await send_command(std::move(msg), "edit chat: {}");
      co_return Flow::Continue;
    }
    case 19: {
      proto::ClientMessage msg = pc::DeleteMessage{std::get<cmd::DeleteChat>(command).id};
      co_await send_command(std::move(msg), "delete chat: {}");
      co_return Flow::Continue;
    }
    case 20: {
      auto& c = std::get<cmd::CreateChannel>(command);
      proto::ClientMessage msg = pc::CreateChannel{std::move(c.name), c.kind};
      co_await send_command(std::move(msg), "create channel: {}");
      co_return Flow::Continue;
    }
    case 21: {
      auto& c = std::get<cmd::EditChannel>(command);
      proto::ClientMessage msg = pc::EditChannel{c.id, std::move(c.name), c.kind};
      co_await send_command(std::move(msg), "edit channel: {}");
      co_return Flow::Continue;
    }
    case 22: {
      proto::ClientMessage msg = pc::DeleteChannel{std::get<cmd::DeleteChannel>(command).id};
      co_await send_command(std::move(msg), "delete channel: {}");
      co_return Flow::Continue;
    }
    case 23: {
      proto::ClientMessage msg =
          pc::ReorderChannels{std::move(std::get<cmd::ReorderChannels>(command).ids)};
      co_await send_command(std::move(msg), "reorder channels: {}");
      co_return Flow::Continue;
    }
    case 24: {
      const auto& c = std::get<cmd::SetUserVolume>(command);
      mixer_->set_gain(c.user_id, c.volume);
      co_return Flow::Continue;
    }
    case 25: {
      const auto& c = std::get<cmd::SetUserMuted>(command);
      mixer_->set_muted(c.user_id, c.muted);
      co_return Flow::Continue;
    }
    case 26: {
      proto::ClientMessage msg = pc::Kick{std::get<cmd::Kick>(command).user_id};
      co_await send_command(std::move(msg), "kick: {}");
      co_return Flow::Continue;
    }
    case 27: {
      proto::ClientMessage msg = pc::Ban{std::get<cmd::Ban>(command).user_id};
      co_await send_command(std::move(msg), "ban: {}");
      co_return Flow::Continue;
    }
    default:  // Shutdown
      co_return Flow::Shutdown;
  }
}

void Session::switch_input(std::optional<std::string> name) {
  st_.input_device = name;
  auto opened = deps_.open_capture(name);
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
  st_.output_device = name;
  auto opened = deps_.open_playback(name);
  if (!opened) {
    emit(ev::Status{fmt::format("output device: {}", opened.error().message())});
    return;
  }
  emit(ev::OutputDeviceInUse{opened->device_name});
  playback_.reset();
  playback_ = std::move(*opened);
}

void Session::handle_server_message(proto::ServerMessage message) {
  switch (message.index()) {
    case 1: {
      auto& m = std::get<ps::ChannelState>(message);
      std::unordered_set<std::uint32_t> present;
      for (const auto& u : m.users) present.insert(u.id);
      for (std::uint32_t id : mixer_->peer_ids()) {
        if (present.contains(id)) continue;
        mixer_->remove_peer(id);
        unmark_remote(id);
      }
      emit(ev::ChannelState{m.channel_id, std::move(m.users)});
      return;
    }
    case 2:
      emit(ev::UserJoined{std::move(std::get<ps::UserJoined>(message).user)});
      return;
    case 3: {
      const auto& m = std::get<ps::UserLeft>(message);
      mixer_->remove_peer(m.user_id);
      unmark_remote(m.user_id);
      emit(ev::UserLeft{m.user_id, m.channel_id});
      return;
    }
    case 5: {
      auto& m = std::get<ps::Error>(message);
      const std::string code(proto::name(m.code));
      VL_WARN(kEngineLogTarget, "server error", log::kv("code", code),
              log::kv("message", m.message));
      emit(ev::Status{fmt::format("{}: {}", code, m.message)});
      return;
    }
    case 6: {
      const auto& m = std::get<ps::PresenceChanged>(message);
      emit(ev::PresenceChanged{m.user_id, m.presence});
      return;
    }
    case 7: {
      auto& m = std::get<ps::MessageHistory>(message);
      emit(ev::MessageHistory{m.channel_id, std::move(m.messages), m.has_more});
      return;
    }
    case 8:
      emit(ev::MessagePosted{std::move(std::get<ps::MessagePosted>(message).msg)});
      return;
    case 9: {
      auto& m = std::get<ps::MessageEdited>(message);
      emit(ev::MessageEdited{m.id, m.channel_id, std::move(m.body), m.edited_at_ms});
      return;
    }
    case 10: {
      const auto& m = std::get<ps::MessageDeleted>(message);
      emit(ev::MessageDeleted{m.id, m.channel_id, m.deleted_at_ms});
      return;
    }
    case 11:
      emit(ev::ChannelCreated{std::move(std::get<ps::ChannelCreated>(message).channel)});
      return;
    case 12:
      emit(ev::ChannelEdited{std::move(std::get<ps::ChannelEdited>(message).channel)});
      return;
    case 13: {
      const std::uint8_t id = std::get<ps::ChannelDeleted>(message).id;
      subscribed_.erase(id);
      emit(ev::ChannelDeleted{id});
      return;
    }
    case 14:
      emit(ev::ChannelsReordered{std::move(std::get<ps::ChannelsReordered>(message).ids)});
      return;
    case 15:
      emit(ev::Status{fmt::format("Du wurdest vom Server entfernt: {}",
                                  std::get<ps::Kicked>(message).reason)});
      return;
    default:  // Welcome after the handshake, Pong: dropped
      return;
  }
}

}  // namespace vl::engine
