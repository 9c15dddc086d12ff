/*
 * Builds the channel list for drawing and turns clicks, double clicks and drags on it into state
 * changes and engine commands. list_rows sorts app.channels into text and voice rows, and
 * list_view adds the members. A click selects a channel locally, a double click asks the engine to
 * join voice, and the admin buttons open a dialog or prompt whose confirmation sends the command.
 * A drag runs from drag_started to drag_released with the channel id kept in app.drag.
 */
#include "vl/app/channel_list.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vl::app::channel_list {
namespace {

std::vector<Channel>::iterator find(std::vector<Channel>& channels, std::uint8_t id) {
  return std::find_if(channels.begin(), channels.end(),
                      [id](const Channel& c) { return c.id == id; });
}

}  // namespace

std::string_view channel_icon(const Channel& channel, bool is_voice_channel) {
  if (channel.kind == ChannelKind::Threaded) return "#";
  return is_voice_channel ? "🔊" : "  ";
}

ChannelListView list_view(const ClientApp& app) {
  ChannelListView view = list_rows(app);
  view.members = member_entries(app);
  return view;
}

ChannelListView list_rows(const ClientApp& app) {
  ChannelListView view;
  view.admin = app.is_admin;
  for (const Channel& c : app.channels) {
    ChannelRow row{.channel = c,
                   .label = {},
                   .selected = app.selected_channel == c.id,
                   .is_voice_channel = app.voice_channel == c.id};
    row.label = fmt::format("{} {}", channel_icon(c, row.is_voice_channel), c.name);
    (c.kind == ChannelKind::Threaded ? view.text : view.voice).push_back(std::move(row));
  }
  return view;
}

void row_clicked(ClientApp& app, std::uint8_t channel_id) {
  // The release that ends a drag only ends it, also over the dragged row itself.
  if (app.drag || app.selected_channel == channel_id) return;
  app.selected_channel = channel_id;
  // The reply target and the typed text belong to the channel being left.
  app.reply_target.reset();
  app.composer_text.clear();
  const auto it = find(app.channels, channel_id);
  // insert reports true only for an id not yet in the set, so a second visit sends no further
  // SubscribeChat.
  if (it != app.channels.end() && it->kind == ChannelKind::Threaded &&
      app.subscribed.insert(channel_id).second) {
    app.send(engine::cmd::SubscribeChat{channel_id});
  }
  // Kept undelivered text of this channel comes back now.
  follow_undelivered(app);
}

void row_double_clicked(ClientApp& app, std::uint8_t channel_id) {
  const auto it = find(app.channels, channel_id);
  if (it == app.channels.end() || it->kind != ChannelKind::Voice) return;
  if (app.voice_channel == channel_id) return;
  // voice_channel stays as it is until JoinedVoice arrives.
  app.send(engine::cmd::JoinVoice{channel_id});
}

void add_channel_clicked(ClientApp& app) {
  if (!app.is_admin) return;
  app.channel_dialog = ChannelDialog{};
}

void edit_clicked(ClientApp& app, const Channel& channel) {
  if (!app.is_admin) return;
  app.channel_dialog = ChannelDialog{.name = channel.name,
                                     .old_kind = channel.kind,
                                     .channel_id = channel.id,
                                     .kind = channel.kind};
}

void delete_clicked(ClientApp& app, const Channel& channel) {
  if (!app.is_admin) return;
  app.delete_prompt = DeleteChannelPrompt{.name = channel.name, .channel_id = channel.id};
}

void drag_started(ClientApp& app, std::uint8_t channel_id) {
  if (app.is_admin) app.drag = channel_id;
}

void drag_released(ClientApp& app, std::optional<std::uint8_t> target) {
  // Emptied before the checks, so a release outside the rows ends the drag too. row_clicked looks
  // at app.drag, so for the same release it has to run before this.
  const auto dragged = std::exchange(app.drag, std::nullopt);
  if (!app.is_admin || !dragged || !target || *target == *dragged) return;
  const auto from = find(app.channels, *dragged);
  const auto to = find(app.channels, *target);
  if (from == app.channels.end() || to == app.channels.end()) return;
  // The two channels trade places and the rest stay put: dragging 1 onto 3 in 1, 2, 3, 4 gives 3,
  // 2, 1, 4.
  std::iter_swap(from, to);
  engine::cmd::ReorderChannels reorder;
  reorder.ids.reserve(app.channels.size());
  for (const Channel& c : app.channels) reorder.ids.push_back(c.id);
  app.send(std::move(reorder));
}

}  // namespace vl::app::channel_list
