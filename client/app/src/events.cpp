/*
 * Carries what the engine reports into ClientApp. drain_engine_events takes events until try_recv
 * has none left, and apply_event hands each to the handler for its type, the longer ones being
 * overloads of apply. Channels, voice members, chats and subscriptions mirror the server for one
 * connection: Connected replaces, filters or clears them, and later events keep them up to date.
 * Edits and deletions that name an unknown channel or message change nothing.
 */
#include "vl/app/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "vl/app/text.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::app {
namespace {

namespace ev = engine::ev;

const Channel* find_channel(const std::vector<Channel>& channels, std::uint8_t id) {
  const auto it =
      std::find_if(channels.begin(), channels.end(), [id](const Channel& c) { return c.id == id; });
  return it == channels.end() ? nullptr : &*it;
}

// Keeps a chosen channel across a new channel list only when the new list has it with its kind.
void keep_if_same(std::optional<std::uint8_t>& chosen, const std::vector<Channel>& before,
                  const std::vector<Channel>& after) {
  if (!chosen) return;
  const Channel* old_channel = find_channel(before, *chosen);
  const Channel* new_channel = find_channel(after, *chosen);
  if (!old_channel || !new_channel || old_channel->kind != new_channel->kind) chosen.reset();
}

void close_dialogs(ClientApp& app) {
  app.channel_dialog.reset();
  app.delete_prompt.reset();
}

// Everything the interface keeps belongs to one connection: message ids, user ids and the
// engine's mixer all start anew with each one, also after an automatic reconnect.
void apply(ClientApp& app, ev::Connected e) {
  app.connecting = false;
  app.connected = true;
  app.my_user_id = e.identity.user_id;
  app.display_name = display_name_of(e.identity);
  app.is_admin = e.role == protocol::Role::Admin;
  // The text typed in a channel the new list no longer has stays for later.
  std::optional<Channel> dropped;
  if (app.selected_channel) {
    // A copy, because app.channels is replaced further down and undelivered_connected needs the
    // channel after that.
    if (const Channel* c = find_channel(app.channels, *app.selected_channel)) dropped = *c;
  }
  // Compares with the old list, so this has to run before app.channels is overwritten.
  keep_if_same(app.selected_channel, app.channels, e.channels);
  if (app.selected_channel) dropped.reset();
  keep_if_same(app.voice_channel, app.channels, e.channels);
  // For ids left in here row_clicked sends no new SubscribeChat, so those of vanished channels
  // have to go: a reused id would otherwise count as subscribed already.
  std::erase_if(app.subscribed, [&](std::uint8_t id) {
    const Channel* c = find_channel(e.channels, id);
    return !c || c->kind != ChannelKind::Threaded;
  });
  app.channels = std::move(e.channels);
  app.chats.clear();
  app.voice_members.clear();
  app.speaking.clear();
  app.presences.clear();
  app.user_volume.clear();
  app.user_muted.clear();
  app.reply_target.reset();
  app.drag.reset();
  close_dialogs(app);
  undelivered_connected(app, e.identity, std::move(dropped));
  app.status = fmt::format("connected as {}", app.display_name);
}

void apply(ClientApp& app, ev::Disconnected) {
  // Runs while the channels, the selection and the user id are still set; they are cleared below.
  undelivered_disconnected(app);
  clear_status_on_end(app);
  app.connecting = false;
  app.connected = false;
  app.reconnecting = false;
  app.rates.reset();  // the offline page shows no traffic that has stopped
  app.my_user_id.reset();
  app.channels.clear();
  app.voice_channel.reset();
  app.voice_members.clear();
  app.speaking.clear();
  app.presences.clear();
  app.display_name.clear();
  app.is_admin = false;
  app.selected_channel.reset();
  app.subscribed.clear();
  close_dialogs(app);  // channel ids are reused: a stale dialog would act on another channel
}

void apply(ClientApp& app, ev::ChannelDeleted e) {
  const std::uint8_t id = e.id;
  std::erase_if(app.channels, [id](const Channel& c) { return c.id == id; });
  app.chats.erase(id);
  app.subscribed.erase(id);
  if (app.selected_channel == id) {
    app.selected_channel.reset();
    app.reply_target.reset();
    app.composer_text.clear();
  }
  if (app.voice_channel == id) {
    app.voice_channel.reset();
    app.voice_members.clear();
  }
  // A dialog for a new channel has no old_kind and its channel_id names no channel, so a matching
  // id must not close it.
  if (app.channel_dialog && app.channel_dialog->old_kind && app.channel_dialog->channel_id == id) {
    app.channel_dialog.reset();
  }
  if (app.delete_prompt && app.delete_prompt->channel_id == id) app.delete_prompt.reset();
}

void apply(ClientApp& app, ev::UserJoined e) {
  // voice_members lists only the user's own voice channel, so joins elsewhere are ignored.
  if (app.voice_channel != e.user.channel_id) return;
  const bool listed = std::any_of(app.voice_members.begin(), app.voice_members.end(),
                                  [&](const UserInfo& u) { return u.id == e.user.id; });
  if (!listed) app.voice_members.push_back(std::move(e.user));
}

}  // namespace

std::string display_name_of(const protocol::Identity& identity) {
  return fmt::format("{}#{:04}", identity.name, identity.discriminator);
}

// Puts the channels in the order of ids without losing one: channels 1, 2, 3 with ids 3, 9, 1
// become 3, 1, 2, where the unknown 9 is skipped and the unnamed 2 goes last. Several unnamed ones
// follow in no fixed order.
void reorder_channels(std::vector<Channel>& channels, const std::vector<std::uint8_t>& ids) {
  std::unordered_map<std::uint8_t, Channel> by_id;
  for (auto& c : channels) by_id.insert_or_assign(c.id, std::move(c));
  std::vector<Channel> ordered;
  ordered.reserve(by_id.size());
  for (const std::uint8_t id : ids) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    ordered.push_back(std::move(it->second));
    // Removed once placed, so an id listed twice does not add a moved-from channel, and the map
    // ends up with just the unnamed ones.
    by_id.erase(it);
  }
  for (auto& [id, c] : by_id) ordered.push_back(std::move(c));
  channels = std::move(ordered);
}

void apply_event(ClientApp& app, engine::EngineEvent event) {
  // The value outlives only ChatUndelivered events: any other kind, ChatDelivered included, drops
  // it before its handler runs.
  if (!std::holds_alternative<ev::ChatUndelivered>(event)) app.undelivered.reset();
  // Each event type needs a handler here, or the visit does not compile. event is this function's
  // own, so handlers taking a reference may move its strings and lists out.
  std::visit(
      runtime::Overload{
          [&](ev::Connecting) {
            // A new attempt ends the hold on the settings warning, so PttKeyBound may write the
            // status again.
            app.settings_status_held = false;
            // Trimmed like the address in connect_clicked, so both hold the same text whatever
            // spaces surround it in the form.
            app.undelivered_chat.server = std::string(trim_unicode_ws(app.settings.server));
            app.connecting = true;
            app.status = "connecting…";
          },
          [&](ev::Connected& e) { apply(app, std::move(e)); },
          [&](ev::ConnectFailed& e) {
            app.connecting = false;
            app.connected = false;
            app.notice = connect_failed_notice(e.kind);
            clear_status_on_end(app);
          },
          [&](ev::Disconnected e) { apply(app, e); },
          [&](ev::JoinedVoice e) {
            app.voice_channel = e.channel_id;
            const Channel* c = find_channel(app.channels, e.channel_id);
            app.status = fmt::format("joined {}", c ? std::string_view(c->name) : "?");
          },
          [&](ev::ChannelState& e) {
            // Lists for other channels are dropped, so JoinedVoice has to be applied before the
            // list of its channel.
            if (app.voice_channel == e.channel_id) app.voice_members = std::move(e.users);
          },
          [&](ev::UserJoined& e) { apply(app, std::move(e)); },
          [&](ev::UserLeft e) {
            std::erase_if(app.voice_members, [&](const UserInfo& u) { return u.id == e.user_id; });
            // Otherwise someone who left while talking would stay marked as speaking.
            app.speaking.erase(e.user_id);
          },
          [&](ev::Speaking e) {
            if (e.speaking) {
              app.speaking.insert(e.user_id);
            } else {
              app.speaking.erase(e.user_id);
            }
          },
          [&](ev::DeviceLists& e) {
            app.input_devices = std::move(e.inputs);
            app.output_devices = std::move(e.outputs);
          },
          [&](ev::PacketRates e) {
            // Nothing goes out while reconnecting: the rates come back after Reconnected.
            if (!app.reconnecting) app.rates = std::pair{e.sent_per_s, e.recv_per_s};
          },
          [&](ev::PttKeyBound& e) {
            // Only now does the key enter the settings; ask_ptt_key had sent it as a request.
            // handle_keys matches it from here on.
            app.settings.ptt_key = std::move(e.key);
            app.capturing_key = false;
            app.ptt_down = false;  // the engine released the old key on the rebind
            if (!app.settings_status_held)
              app.status = fmt::format("PTT bound to {}", app.settings.ptt_key);
            app.hotkey_notice.reset();
            // Comes after the status is set, so that a save refused because the file changed can
            // put its own message there.
            save_settings(app);
          },
          [&](ev::HotkeyUnavailable& e) {
            app.capturing_key = false;
            app.notice = hotkey_unavailable_notice(e.key, e.detail);
          },
          [&](ev::HotkeyNotice& e) { app.hotkey_notice = std::move(e.text); },
          [&](ev::PresenceChanged e) { app.presences[e.user_id] = e.presence; },
          [&](ev::MicLevel e) { app.mic_level = 0.6f * app.mic_level + 0.4f * e.level; },
          [&](ev::EchoState e) { app.echo_on = e.enabled; },
          [&](ev::Reconnecting e) {
            // connected is not touched, so central_page does not fall back to the connect page
            // meanwhile.
            app.reconnecting = true;
            app.rates.reset();
            app.status = fmt::format("reconnecting (attempt {})…", e.attempt);
          },
          [&](ev::Reconnected) {
            app.reconnecting = false;
            app.status = "reconnected";
          },
          [&](ev::ConnectionLost& e) {
            app.connected = false;
            app.reconnecting = false;
            app.notice = connection_lost_notice(e.text);
            clear_status_on_end(app);
          },
          [&](ev::InputDeviceInUse& e) { app.input_in_use = std::move(e.name); },
          [&](ev::OutputDeviceInUse& e) { app.output_in_use = std::move(e.name); },
          [&](ev::MessageHistory& e) {
            check_history(app, e.channel_id, e.messages);
            // Creates the store when the channel has none yet; edits and deletions look theirs up
            // with find and create none.
            ChannelChat& chat = app.chats[e.channel_id];
            // Messages dropped to make room are older than every one kept: still more to load.
            const std::size_t dropped = chat.insert_page(std::move(e.messages));
            // insert_page sets the flag itself when it drops messages; without the second operand
            // this call could clear it again.
            chat.set_has_more(e.has_more || dropped > 0);
          },
          [&](ev::MessagePosted& e) {
            const std::uint8_t channel = e.msg.channel_id;
            app.chats[channel].insert(std::move(e.msg));
          },
          [&](ev::MessageEdited& e) {
            const auto it = app.chats.find(e.channel_id);
            if (it != app.chats.end()) it->second.edit(e.id, std::move(e.body), e.edited_at_ms);
          },
          [&](ev::MessageDeleted e) {
            const auto it = app.chats.find(e.channel_id);
            if (it != app.chats.end()) it->second.mark_deleted(e.id, e.deleted_at_ms);
          },
          [&](ev::ChannelCreated& e) {
            // A channel already listed is kept as it is, so a repeated event adds no second row.
            if (!find_channel(app.channels, e.channel.id))
              app.channels.push_back(std::move(e.channel));
          },
          [&](ev::ChannelEdited& e) {
            const auto it = std::find_if(app.channels.begin(), app.channels.end(),
                                         [&](const Channel& c) { return c.id == e.channel.id; });
            if (it != app.channels.end()) *it = std::move(e.channel);
          },
          [&](ev::ChannelDeleted e) { apply(app, e); },
          [&](ev::ChannelsReordered& e) { reorder_channels(app.channels, e.ids); },
          [&](ev::Status& e) { app.status = std::move(e.text); },
          [&](ev::ChatUndelivered& e) { take_undelivered(app, std::move(e)); },
          [&](ev::ChatDelivered e) { take_delivered(app, e); },
      },
      event);
}

namespace {

// Names the events whose handlers write voice_members. Another handler that starts to do so has to
// be added here, or voice_members_revision stays the same although the list changed.
bool may_change_members(const engine::EngineEvent& e) {
  return std::holds_alternative<ev::Connected>(e) || std::holds_alternative<ev::Disconnected>(e) ||
         std::holds_alternative<ev::ChannelState>(e) || std::holds_alternative<ev::UserJoined>(e) ||
         std::holds_alternative<ev::UserLeft>(e) || std::holds_alternative<ev::ChannelDeleted>(e);
}

}  // namespace

void drain_engine_events(ClientApp& app) {
  // Shared by all ClientApp objects, so two of them do not get the same revision number. The first
  // one handed out is 1, as the increment comes first.
  static std::atomic<std::uint64_t> members_revision{0};
  for (;;) {
    auto event = app.events.try_recv();
    if (!event) return;
    if (may_change_members(*event)) app.voice_members_revision = ++members_revision;
    apply_event(app, std::move(*event));
  }
}

}  // namespace vl::app
