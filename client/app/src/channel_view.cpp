/*
 * Turns the selected channel and its stored messages into what the main panel draws, and clicks
 * there into commands or composer state. view_rows picks the kind of panel, history tells how many
 * rows there are, and message_row fills in one row by index, so a caller need not build them all.
 * Rows and messages come from the ChannelChat kept under the channel's id; a channel without one
 * counts as empty. Replying and editing share app.reply_target, and composer::send later tells
 * them apart by the message's author.
 */
#include "vl/app/channel_view.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vl::app::channel_view {
namespace {

const ChannelChat* chat_of(const ClientApp& app, std::uint8_t channel_id) {
  const auto it = app.chats.find(channel_id);
  return it == app.chats.end() ? nullptr : &it->second;
}

const ChatMessage* message_of(const ClientApp& app, std::uint8_t channel_id, std::uint64_t id) {
  const ChannelChat* chat = chat_of(app, channel_id);
  if (!chat) return nullptr;
  const auto it = chat->messages().find(id);
  return it == chat->messages().end() ? nullptr : &it->second;
}

}  // namespace

View view(const ClientApp& app) {
  View v = view_rows(app);
  // in_channel is true only for the voice channel the user is in, so no members are gathered for
  // other views.
  if (v.in_channel) v.members = member_entries(app);
  return v;
}

View view_rows(const ClientApp& app) {
  View v;
  if (!app.selected_channel) return v;
  v.channel_id = *app.selected_channel;
  const auto it = std::find_if(app.channels.begin(), app.channels.end(),
                               [&](const Channel& c) { return c.id == v.channel_id; });
  if (it == app.channels.end()) {
    v.kind = Kind::Unknown;
    return v;
  }
  if (it->kind == ChannelKind::Voice) {
    v.kind = Kind::Voice;
    v.heading = it->name;
    v.in_channel = app.voice_channel == it->id;
    return v;
  }
  v.kind = Kind::Text;
  v.heading = fmt::format("# {}", it->name);
  v.composer_id = fmt::format("composer-{}", it->id);
  v.composer_min_height = app.reply_target ? kComposerMinHeightReplying : kComposerMinHeight;
  return v;
}

void join_clicked(ClientApp& app, std::uint8_t channel_id) {
  app.send(engine::cmd::JoinVoice{channel_id});
}

History history(const ClientApp& app, std::uint8_t channel_id) {
  const ChannelChat* chat = chat_of(app, channel_id);
  if (!chat || chat->messages().empty()) return {};
  return {.empty = false,
          .load_older = chat->has_more(),
          .row_count = chat->rows().size(),
          .store = chat->serial()};
}

std::vector<RowChange> take_row_changes(const ClientApp& app, std::uint8_t channel_id) {
  const ChannelChat* chat = chat_of(app, channel_id);
  return chat ? chat->take_row_changes() : std::vector<RowChange>{};
}

std::vector<std::size_t> rows_showing(const ClientApp& app, std::uint8_t channel_id,
                                      std::vector<std::uint64_t> ids) {
  std::vector<std::size_t> found;
  const ChannelChat* chat = chat_of(app, channel_id);
  if (!chat || ids.empty()) return found;
  // Sorted once so that each row costs only a binary search; the indices found come out in row
  // order.
  std::sort(ids.begin(), ids.end());
  const auto& rows = chat->rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::binary_search(ids.begin(), ids.end(), rows[i].id)) found.push_back(i);
  }
  return found;
}

void load_older_clicked(ClientApp& app, std::uint8_t channel_id) {
  const ChannelChat* chat = chat_of(app, channel_id);
  if (!chat || chat->messages().empty()) return;
  // messages() is ordered by id, so its first key is the oldest message held and marks where the
  // older page ends.
  app.send(engine::cmd::FetchHistory{
      .channel_id = channel_id, .before = chat->messages().begin()->first, .limit = kHistoryPage});
}

int indent_for_depth(std::uint32_t depth) {
  // Depth 3 gives 54 and depth 5 gives 90, where it stays for deeper replies. Capping before the
  // cast also keeps a huge depth from overflowing int.
  return static_cast<int>(std::min(depth, 5u)) * 18;
}

std::optional<MessageRow> message_row(const ClientApp& app, std::uint8_t channel_id,
                                      std::size_t index) {
  const ChannelChat* chat = chat_of(app, channel_id);
  if (!chat) return std::nullopt;
  const auto& rows = chat->rows();
  // An index taken before rows were dropped may be past the end by now.
  if (index >= rows.size()) return std::nullopt;
  const ThreadRow row = rows[index];
  // at() would throw for an unknown id, but the rows list only stored messages.
  const ChatMessage& m = chat->messages().at(row.id);
  return MessageRow{.id = m.id,
                    .author = m.user_name,
                    .body = m.body,
                    .indent = indent_for_depth(row.depth),
                    .is_target = app.reply_target == m.id,
                    .is_own = app.my_user_id == m.user_id,
                    .edited = m.edited_at_ms.has_value(),
                    .deleted = m.deleted_at_ms.has_value()};
}

void message_clicked(ClientApp& app, std::uint8_t channel_id, std::uint64_t id) {
  const ChatMessage* m = message_of(app, channel_id, id);
  if (!m || m->deleted_at_ms) return;
  app.reply_target = id;
  app.focus_composer = true;
}

void delete_message_clicked(ClientApp& app, std::uint64_t id) {
  engine::EngineCommand command = engine::cmd::DeleteChat{{.id = id}};
  // note_sent has to see the command before it is moved into send; 255 takes the channel's place
  // when none is selected.
  note_sent(app, app.selected_channel.value_or(255), command);
  app.send(std::move(command));
}

void edit_message_clicked(ClientApp& app, std::uint8_t channel_id, std::uint64_t id) {
  const ChatMessage* m = message_of(app, channel_id, id);
  if (!m) return;
  // Replaces whatever was typed. With the user's own message as target, composer::send makes an
  // EditChat of it rather than a reply.
  app.composer_text = m->body;
  app.reply_target = id;
  app.focus_composer = true;
}

Rgb target_fill(Rgb selection) {
  // Scaling all four channels of a premultiplied colour is that colour at 35 % opacity. The
  // toolkit's colours are straight alpha, and its selection colour is itself translucent, so its
  // hue is taken at 35 % of full opacity: scaling its own alpha again would leave it invisible.
  constexpr auto kAlpha = static_cast<std::uint8_t>(255 * 0.35f + 0.5f);
  // kAlpha is 89: 255 * 0.35 is 89.25, adding 0.5 makes 89.75, and the cast drops the fraction.
  return {selection.r, selection.g, selection.b, kAlpha};
}

}  // namespace vl::app::channel_view
