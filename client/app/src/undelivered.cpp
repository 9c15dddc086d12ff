#include "vl/app/undelivered.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vl/app/client_app.hpp"
#include "vl/app/text.hpp"

namespace vl::app {
namespace {

using engine::ChatChange;
using Line = UndeliveredState::Line;

// How much of an undelivered body the status line shows, in characters.
constexpr std::size_t kNamedChars = 60;
// Sends kept to recognise a later report by; older ones are taken as never reported.
constexpr std::size_t kSentKept = 64;
// Deletes told undelivered that are watched for in the history.
constexpr std::size_t kDeletesKept = 64;
constexpr std::uint8_t kUnknownChannel = 255;

constexpr std::string_view kPostBack =
    "Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld";
constexpr std::string_view kEditBack =
    "Bearbeitung nicht zugestellt; der Text steht wieder im Eingabefeld";
constexpr std::string_view kPostDelivered = "Nachricht wurde doch zugestellt";
constexpr std::string_view kEditDelivered = "Bearbeitung wurde doch zugestellt";
constexpr std::string_view kDeleteUndelivered = "Löschen nicht zugestellt";

std::string named(const SentChat& chat) {
  return fmt::format("{} nicht zugestellt: {}",
                     chat.change == ChatChange::Edit ? "Bearbeitung" : "Nachricht",
                     ellipsize(chat.body, kNamedChars));
}

void set_line(ClientApp& app, Line line, std::string text) {
  UndeliveredState& u = app.undelivered_chat;
  u.line = line;
  u.line_text = text;
  u.line_composer = app.composer_text;
  app.status = std::move(text);
}

void clear_line(ClientApp& app) {
  app.status.reset();
  app.undelivered_chat.line = Line::None;
}

const Channel* channel_named(const ClientApp& app, std::uint8_t id) {
  const auto it = std::find_if(app.channels.begin(), app.channels.end(),
                               [id](const Channel& c) { return c.id == id; });
  return it == app.channels.end() ? nullptr : &*it;
}

// The channel whose store holds message `id`, for a report that does not know it.
std::uint8_t channel_of(const ClientApp& app, std::uint64_t id) {
  for (const auto& [channel, chat] : app.chats) {
    if (chat.messages().contains(id)) return channel;
  }
  return kUnknownChannel;
}

// Only into the channel it was typed in, on the same server: another channel under the same id
// would get text that was never meant for it.
bool may_come_back(const ClientApp& app, const KeptChat& k) {
  const Channel* c = channel_named(app, k.chat.channel_id);
  return k.server == app.undelivered_chat.server && c && c->kind == ChannelKind::Threaded &&
         c->name == k.channel_name;
}

// An edit returns as an edit only while the message is still the user's on this connection.
bool still_editable(const ClientApp& app, const SentChat& chat) {
  if (chat.change != ChatChange::Edit || !chat.message_id) return false;
  const auto store = app.chats.find(chat.channel_id);
  if (store == app.chats.end()) return false;
  const auto it = store->second.messages().find(*chat.message_id);
  return it != store->second.messages().end() && app.my_user_id == it->second.user_id &&
         !it->second.deleted_at_ms;
}

bool holds(const std::vector<protocol::ChatMessage>& page, const SentChat& chat) {
  return std::any_of(page.begin(), page.end(), [&](const protocol::ChatMessage& m) {
    if (m.user_name != chat.author_name || m.body != chat.body || m.deleted_at_ms) return false;
    if (chat.change == ChatChange::Edit) return m.id == chat.message_id && m.edited_at_ms;
    return m.user_id == chat.author_id && m.id > chat.newest_id;
  });
}

bool shows_deleted(const std::vector<protocol::ChatMessage>& page, std::uint64_t id) {
  return std::any_of(page.begin(), page.end(),
                     [&](const protocol::ChatMessage& m) { return m.id == id && m.deleted_at_ms; });
}

std::string joined(const std::vector<KeptChat>& parts) {
  std::string out;
  for (const KeptChat& k : parts) {
    if (!out.empty()) out += '\n';
    out += k.chat.body;
  }
  return out;
}

// The status of bodies just put back into the composer.
std::string back_text(const ClientApp& app, const std::vector<KeptChat>& parts) {
  for (const KeptChat& k : parts) {
    if (k.chat.change != ChatChange::Edit) continue;
    if (app.reply_target == k.chat.message_id) return std::string(kEditBack);
    return named(k.chat);  // Enter posts it as a new message: the user is told which it was
  }
  return std::string(kPostBack);
}

}  // namespace

void note_sent(ClientApp& app, std::uint8_t channel_id, const engine::EngineCommand& command) {
  SentChat sent;
  sent.channel_id = channel_id;
  sent.author_id = app.my_user_id.value_or(0);
  sent.author_name = app.undelivered_chat.own_name;
  if (const auto* post = std::get_if<engine::cmd::PostChat>(&command)) {
    sent.body = post->body;
  } else if (const auto* edit = std::get_if<engine::cmd::EditChat>(&command)) {
    sent.change = ChatChange::Edit;
    sent.message_id = edit->id;
    sent.body = edit->body;
  } else {
    return;
  }
  const auto store = app.chats.find(channel_id);
  if (store != app.chats.end() && !store->second.messages().empty())
    sent.newest_id = store->second.messages().rbegin()->first;
  auto& list = app.undelivered_chat.sent;
  list.push_back(std::move(sent));
  if (list.size() > kSentKept) list.pop_front();
}

void take_undelivered(ClientApp& app, engine::ev::ChatUndelivered report) {
  UndeliveredState& u = app.undelivered_chat;
  UndeliveredReport& told = app.undelivered ? *app.undelivered : app.undelivered.emplace();
  std::uint8_t channel = report.channel_id;
  if (channel == kUnknownChannel && report.message_id)
    channel = channel_of(app, *report.message_id);
  const Channel* c = channel_named(app, channel);
  KeptChat k;
  k.chat.channel_id = channel;
  k.chat.change = report.change;
  k.chat.message_id = report.message_id;
  k.chat.body = std::move(report.body);
  k.server = u.server;
  k.channel_name = c ? c->name : std::string();
  if (report.change == ChatChange::Delete) {
    u.deletes.push_back(std::move(k));
    if (u.deletes.size() > kDeletesKept) u.deletes.erase(u.deletes.begin());
    // A message's text is what the user would lose: its line wins over a delete's.
    if (!told.body_told) set_line(app, Line::Delete, std::string(kDeleteUndelivered));
    return;
  }
  const auto match = std::find_if(u.sent.begin(), u.sent.end(), [&](const SentChat& s) {
    if (s.change != k.chat.change || s.body != k.chat.body) return false;
    return s.change == ChatChange::Edit ? s.message_id == k.chat.message_id
                                        : s.channel_id == k.chat.channel_id;
  });
  if (match != u.sent.end()) {
    k.chat.newest_id = match->newest_id;
    k.chat.author_id = match->author_id;
    k.chat.author_name = match->author_name;
    k.known = true;
    u.sent.erase(match);
  }
  told.body_told = true;
  u.kept.push_back(std::move(k));
  bring_back(app);
}

void bring_back(ClientApp& app) {
  UndeliveredState& u = app.undelivered_chat;
  if (u.kept.empty() || central_page(app) != CentralPage::Connected || !app.selected_channel)
    return;
  const std::uint8_t channel = *app.selected_channel;
  // Bodies of one report join what it put back; anything else in the composer is the user's.
  const bool joining = app.undelivered && !app.composer_text.empty() &&
                       app.composer_text == app.undelivered->restored && !u.back.empty() &&
                       !app.reply_target;
  if (!app.composer_text.empty() && !joining) return;
  std::vector<KeptChat> parts = joining ? std::move(u.back) : std::vector<KeptChat>{};
  for (auto it = u.kept.begin(); it != u.kept.end();) {
    if (it->chat.channel_id != channel || !may_come_back(app, *it)) {
      ++it;
      continue;
    }
    const bool as_edit = still_editable(app, it->chat);
    if (as_edit && !parts.empty()) break;  // an edit needs the composer to itself
    parts.push_back(std::move(*it));
    it = u.kept.erase(it);
    if (as_edit) break;
  }
  if (parts.empty()) return;
  const bool as_edit = parts.size() == 1 && still_editable(app, parts.front().chat);
  app.reply_target = as_edit ? parts.front().chat.message_id : std::nullopt;
  app.composer_text = joined(parts);
  app.focus_composer = true;
  u.back = std::move(parts);
  u.back_text = app.composer_text;
  if (app.undelivered) app.undelivered->restored = app.composer_text;
  set_line(app, Line::Back, back_text(app, u.back));
}

void check_history(ClientApp& app, std::uint8_t channel_id,
                   const std::vector<protocol::ChatMessage>& page) {
  UndeliveredState& u = app.undelivered_chat;
  if (!u.checked.insert(channel_id).second) return;
  std::optional<ChatChange> delivered;
  const auto stored = [&](const KeptChat& k) {
    const bool is_stored =
        k.known && k.chat.channel_id == channel_id && k.server == u.server && holds(page, k.chat);
    if (is_stored && !delivered) delivered = k.chat.change;
    return is_stored;
  };
  if (!u.back.empty() && app.composer_text == u.back_text) {
    const bool was_edit = app.reply_target && app.reply_target == u.back.front().chat.message_id;
    if (std::erase_if(u.back, stored) > 0) {
      if (was_edit) app.reply_target.reset();
      app.composer_text = joined(u.back);
      u.back_text = app.composer_text;
    }
  }
  std::erase_if(u.kept, stored);
  if (delivered) {
    set_line(app, Line::Delivered,
             std::string(*delivered == ChatChange::Edit ? kEditDelivered : kPostDelivered));
  }
  const bool deletes_done = std::erase_if(u.deletes, [&](const KeptChat& k) {
                              return k.chat.channel_id == channel_id && k.server == u.server &&
                                     shows_deleted(page, *k.chat.message_id);
                            }) > 0;
  if (deletes_done && u.deletes.empty() && u.line == Line::Delete) clear_line(app);
}

void undelivered_connected(ClientApp& app, const protocol::Identity& identity) {
  app.undelivered_chat.own_name = identity.name;
  app.undelivered_chat.checked.clear();
}

void undelivered_disconnected(ClientApp& app) {
  UndeliveredState& u = app.undelivered_chat;
  // Without a connection no composer is shown: "the text stands in the composer" is over. A
  // text left as it came back is named again below; a changed one is the user's own.
  if (u.line == Line::Back) u.line = Line::None;
  if (u.back.empty()) return;
  if (!app.composer_text.empty() && app.composer_text == u.back_text) {
    u.kept.insert(u.kept.begin(), std::make_move_iterator(u.back.begin()),
                  std::make_move_iterator(u.back.end()));
    app.composer_text.clear();
    app.reply_target.reset();
  }
  u.back.clear();
}

void clear_status_on_end(ClientApp& app) {
  const UndeliveredState& u = app.undelivered_chat;
  if (app.settings_status_held) return;
  const bool speaks_of_chat =
      u.line != Line::None && u.line != Line::TooLong && app.status == u.line_text;
  if (!speaks_of_chat) clear_line(app);
}

void set_size_status(ClientApp& app, std::string text) {
  set_line(app, Line::TooLong, std::move(text));
}

void update_status_line(ClientApp& app) {
  UndeliveredState& u = app.undelivered_chat;
  if (u.line != Line::None && app.status != u.line_text) u.line = Line::None;
  switch (u.line) {
    case Line::Back:
      if (app.composer_text.empty()) clear_line(app);
      break;
    case Line::Delivered:
    case Line::TooLong:
      if (app.composer_text != u.line_composer) clear_line(app);
      break;
    case Line::None:
    case Line::Named:
    case Line::Delete:
      break;
  }
  if (!u.kept.empty() && u.line != Line::TooLong)
    set_line(app, Line::Named, named(u.kept.front().chat));
}

void follow_undelivered(ClientApp& app) {
  update_status_line(app);
  bring_back(app);
  update_status_line(app);
}

}  // namespace vl::app
