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
// Unanswered sends kept to pair reports with; an engine that answers nothing cannot grow it.
constexpr std::size_t kSentKept = 1024;
// Deletes told undelivered that are watched for in the history.
constexpr std::size_t kDeletesKept = 64;
constexpr std::uint8_t kUnknownChannel = 255;

constexpr std::string_view kPostBack =
    "Nachricht nicht zugestellt; der Text steht wieder im Eingabefeld";
constexpr std::string_view kEditBack =
    "Bearbeitung nicht zugestellt; der Text steht wieder im Eingabefeld";
constexpr std::string_view kEditBackAsPost =
    "Bearbeitung nicht zugestellt; der Text steht als neue Nachricht im Eingabefeld";
constexpr std::string_view kDraftBack = "der Text steht wieder im Eingabefeld";
constexpr std::string_view kPostDelivered = "Nachricht wurde doch zugestellt";
constexpr std::string_view kEditDelivered = "Bearbeitung wurde doch zugestellt";
constexpr std::string_view kDeleteUndelivered = "Löschen nicht zugestellt";

// Which line wins and when each leaves. A line of a later row replaces one of an earlier row
// while it applies; a line that holds is set again over any newer status until it leaves.
struct LineRule {
  Line line;
  bool holds;
  bool (*leaves)(const LineFacts&);
};
constexpr LineRule kLineRules[] = {
    {Line::None, false, [](const LineFacts&) { return false; }},
    {Line::Delete, false, [](const LineFacts& f) { return f.deletes_done; }},
    {Line::Delivered, false, [](const LineFacts& f) { return f.composer_changed; }},
    {Line::Back, false, [](const LineFacts& f) { return f.composer_empty || f.reply_changed; }},
    {Line::Named, true, [](const LineFacts& f) { return !f.waiting; }},
    {Line::TooLong, false, [](const LineFacts& f) { return f.composer_changed; }},
};

const LineRule& rule_of(Line line) {
  return kLineRules[static_cast<std::size_t>(line)];
}

std::string_view what(const SentChat& chat) {
  return chat.change == ChatChange::Edit ? "Bearbeitung" : "Nachricht";
}

std::string named(const KeptChat& k) {
  const std::string shown = ellipsize(k.chat.body, kNamedChars);
  if (k.refused) return fmt::format("{} abgelehnt ({}): {}", what(k.chat), *k.refused, shown);
  if (k.draft) return fmt::format("Entwurf: {}", shown);
  return fmt::format("{} nicht zugestellt: {}", what(k.chat), shown);
}

// A delete told in the same report as a body: its line joins the body's.
std::string with_delete(const UndeliveredState& u, std::string text) {
  if (u.delete_untold && !u.deletes.empty()) text += fmt::format("; {}", kDeleteUndelivered);
  return text;
}

void set_line(ClientApp& app, Line line, std::string text) {
  UndeliveredState& u = app.undelivered_chat;
  u.line = line;
  u.line_text = text;
  u.line_composer = app.composer_text;
  u.line_reply = app.reply_target;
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
         c->name == k.chat.channel_name;
}

// Between connections the next one to the same server may bring its channel back.
bool may_come_back_later(const ClientApp& app, const KeptChat& k) {
  if (k.server != app.undelivered_chat.server || k.chat.channel_name.empty()) return false;
  return !app.connected || may_come_back(app, k);
}

const KeptChat* first_waiting(const ClientApp& app) {
  for (const KeptChat& k : app.undelivered_chat.kept) {
    if (may_come_back_later(app, k)) return &k;
  }
  return nullptr;
}

// An edit returns as an edit only while the message is still the user's on this connection.
bool still_editable(const ClientApp& app, const KeptChat& k) {
  if (k.draft || k.chat.change != ChatChange::Edit || !k.chat.message_id) return false;
  const auto store = app.chats.find(k.chat.channel_id);
  if (store == app.chats.end()) return false;
  const auto it = store->second.messages().find(*k.chat.message_id);
  return it != store->second.messages().end() && app.my_user_id == it->second.user_id &&
         !it->second.deleted_at_ms;
}

// The message is this send, stored: from the same user under the same name, with the same
// text, and for a post newer than anything the channel held at the send.
bool is_stored_as(const protocol::ChatMessage& m, const SentChat& chat) {
  if (m.user_name != chat.author_name || m.body != chat.body || m.deleted_at_ms) return false;
  if (chat.change == ChatChange::Edit) return m.id == chat.message_id && m.edited_at_ms;
  return m.user_id == chat.author_id && m.id > chat.newest_id;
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

// The status of bodies just put back into the composer: the first says what they were.
std::string back_text(const ClientApp& app, const std::vector<KeptChat>& parts) {
  const KeptChat& first = parts.front();
  if (first.refused) {
    return fmt::format("{} abgelehnt ({}); der Text steht wieder im Eingabefeld", what(first.chat),
                       *first.refused);
  }
  if (first.draft) return std::string(kDraftBack);
  if (first.chat.change == ChatChange::Edit) {
    // Enter posts it as a new message when it cannot edit: the user is told which it is.
    return std::string(app.reply_target == first.chat.message_id ? kEditBack : kEditBackAsPost);
  }
  return std::string(kPostBack);
}

// The composer's text, typed in `channel`, stays for the next connection.
void keep_draft(ClientApp& app, const Channel& channel) {
  UndeliveredState& u = app.undelivered_chat;
  if (app.composer_text.empty() || channel.kind != ChannelKind::Threaded) return;
  KeptChat k;
  k.chat.channel_id = channel.id;
  k.chat.channel_name = channel.name;
  k.chat.body = std::move(app.composer_text);
  k.draft = true;
  k.server = u.server;
  u.kept.push_back(std::move(k));
  app.composer_text.clear();
  app.reply_target.reset();
}

void update_status_line(ClientApp& app) {
  UndeliveredState& u = app.undelivered_chat;
  const KeptChat* waiting = first_waiting(app);
  const LineFacts facts{
      .replaced = u.line != Line::None && app.status != u.line_text,
      .composer_changed = app.composer_text != u.line_composer,
      .composer_empty = app.composer_text.empty(),
      .reply_changed = app.reply_target != u.line_reply,
      .deletes_done = u.deletes.empty(),
      .waiting = waiting != nullptr,
  };
  const Line next = next_line(u.line, facts);
  if (next == Line::Named) {
    std::string text = with_delete(u, named(*waiting));
    if (u.line != Line::Named || app.status != text) set_line(app, Line::Named, std::move(text));
    return;
  }
  if (next == u.line) return;
  // A line that leaves takes its text along; one already replaced leaves the newer text.
  if (!facts.replaced) app.status.reset();
  u.line = Line::None;
  u.delete_untold = false;
}

}  // namespace

UndeliveredState::Line next_line(Line line, const LineFacts& facts) {
  const LineRule& rule = rule_of(line);
  Line next = line;
  if (rule.leaves(facts) || (facts.replaced && !rule.holds)) next = Line::None;
  if (facts.waiting && next < Line::Named) next = Line::Named;
  return next;
}

void note_sent(ClientApp& app, std::uint8_t channel_id, engine::EngineCommand& command) {
  UndeliveredState& u = app.undelivered_chat;
  const engine::ChatRef ref = ++u.last_ref;
  SentChat sent;
  sent.ref = ref;
  sent.channel_id = channel_id;
  sent.author_id = app.my_user_id.value_or(0);
  sent.author_name = u.own_name;
  if (const Channel* c = channel_named(app, channel_id)) sent.channel_name = c->name;
  if (auto* post = std::get_if<engine::cmd::PostChat>(&command)) {
    post->ref = ref;
    sent.body = post->body;
  } else if (auto* edit = std::get_if<engine::cmd::EditChat>(&command)) {
    edit->ref = ref;
    sent.change = ChatChange::Edit;
    sent.message_id = edit->id;
    sent.body = edit->body;
  } else {
    if (auto* del = std::get_if<engine::cmd::DeleteChat>(&command)) del->ref = ref;
    return;
  }
  const auto store = app.chats.find(channel_id);
  if (store != app.chats.end() && !store->second.messages().empty())
    sent.newest_id = store->second.messages().rbegin()->first;
  u.sent.push_back(std::move(sent));
  if (u.sent.size() > kSentKept) u.sent.pop_front();
}

void take_undelivered(ClientApp& app, engine::ev::ChatUndelivered report) {
  UndeliveredState& u = app.undelivered_chat;
  UndeliveredReport& told = app.undelivered ? *app.undelivered : app.undelivered.emplace();
  if (report.change == ChatChange::Delete) {
    if (report.refused) return;  // the server's error stands in the status line
    KeptChat k;
    k.chat.change = ChatChange::Delete;
    k.chat.message_id = report.message_id;
    k.chat.channel_id = report.channel_id == kUnknownChannel && report.message_id
                            ? channel_of(app, *report.message_id)
                            : report.channel_id;
    k.server = u.server;
    u.deletes.push_back(std::move(k));
    if (u.deletes.size() > kDeletesKept) u.deletes.erase(u.deletes.begin());
    // A message's text is what the user would lose: its line comes first, the delete's joins it.
    if (told.body_told) {
      u.delete_untold = true;
    } else {
      set_line(app, Line::Delete, std::string(kDeleteUndelivered));
    }
    return;
  }
  KeptChat k;
  const auto match = std::find_if(u.sent.begin(), u.sent.end(),
                                  [&](const SentChat& s) { return s.ref == report.ref; });
  if (report.ref != 0 && match != u.sent.end()) {
    k.chat = std::move(*match);
    u.sent.erase(match);
    k.known = !report.refused;  // refused: certainly not stored
  } else {
    std::uint8_t channel = report.channel_id;
    if (channel == kUnknownChannel && report.message_id)
      channel = channel_of(app, *report.message_id);
    k.chat.channel_id = channel;
    k.chat.change = report.change;
    k.chat.message_id = report.message_id;
    if (const Channel* c = channel_named(app, channel)) k.chat.channel_name = c->name;
  }
  k.chat.body = std::move(report.body);
  k.refused = std::move(report.refused);
  k.server = u.server;
  // A delete told just before in the same report: its line joins the body's.
  if (!told.body_told && u.line == Line::Delete) u.delete_untold = true;
  told.body_told = true;
  u.kept.push_back(std::move(k));
}

void take_delivered(ClientApp& app, engine::ev::ChatDelivered report) {
  std::erase_if(app.undelivered_chat.sent, [&](const SentChat& s) { return s.ref == report.ref; });
}

void bring_back(ClientApp& app) {
  UndeliveredState& u = app.undelivered_chat;
  if (u.kept.empty() || central_page(app) != CentralPage::Connected || !app.selected_channel ||
      !app.composer_text.empty())
    return;
  const std::uint8_t channel = *app.selected_channel;
  std::vector<KeptChat> parts;
  for (auto it = u.kept.begin(); it != u.kept.end();) {
    if (it->chat.channel_id != channel || !may_come_back(app, *it)) {
      ++it;
      continue;
    }
    const bool as_edit = still_editable(app, *it);
    if (as_edit && !parts.empty()) break;  // an edit needs the composer to itself
    parts.push_back(std::move(*it));
    it = u.kept.erase(it);
    if (as_edit) break;
  }
  if (parts.empty()) return;
  const bool as_edit = parts.size() == 1 && still_editable(app, parts.front());
  app.reply_target = as_edit ? parts.front().chat.message_id : std::nullopt;
  app.composer_text = joined(parts);
  app.focus_composer = true;
  u.back = std::move(parts);
  u.back_text = app.composer_text;
  set_line(app, Line::Back, with_delete(u, back_text(app, u.back)));
}

void check_history(ClientApp& app, std::uint8_t channel_id,
                   const std::vector<protocol::ChatMessage>& page) {
  UndeliveredState& u = app.undelivered_chat;
  if (!u.checked.insert(channel_id).second) return;
  // Bodies reported before this page come back first, as they do when the page comes a frame
  // later: what the check finds must not depend on how the events fell into frames.
  bring_back(app);
  const bool back_as_restored = !u.back.empty() && app.composer_text == u.back_text;
  // Each stored message counts for one body only, the bodies taken in the order sent.
  std::vector<const KeptChat*> candidates;
  const auto consider = [&](const std::vector<KeptChat>& list) {
    for (const KeptChat& k : list) {
      if (k.known && k.chat.channel_id == channel_id && k.server == u.server)
        candidates.push_back(&k);
    }
  };
  if (back_as_restored) consider(u.back);
  consider(u.kept);
  std::sort(candidates.begin(), candidates.end(),
            [](const KeptChat* a, const KeptChat* b) { return a->chat.ref < b->chat.ref; });
  std::vector<const protocol::ChatMessage*> messages;
  for (const auto& m : page) messages.push_back(&m);
  std::sort(messages.begin(), messages.end(),
            [](const auto* a, const auto* b) { return a->id < b->id; });
  std::set<const KeptChat*> stored;
  std::set<std::uint64_t> claimed;
  std::optional<ChatChange> delivered;
  for (const KeptChat* k : candidates) {
    for (const auto* m : messages) {
      if (claimed.contains(m->id) || !is_stored_as(*m, k->chat)) continue;
      claimed.insert(m->id);
      stored.insert(k);
      if (!delivered) delivered = k->chat.change;
      break;
    }
  }
  const auto is_stored = [&](const KeptChat& k) { return stored.contains(&k); };
  if (back_as_restored) {
    const bool was_edit = app.reply_target && app.reply_target == u.back.front().chat.message_id;
    const bool first_stored = is_stored(u.back.front());
    if (std::erase_if(u.back, is_stored) > 0) {
      if (was_edit && first_stored) app.reply_target.reset();
      app.composer_text = joined(u.back);
      u.back_text = app.composer_text;
    }
  }
  std::erase_if(u.kept, is_stored);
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

void undelivered_connected(ClientApp& app, const protocol::Identity& identity,
                           std::optional<protocol::Channel> dropped) {
  app.undelivered_chat.own_name = identity.name;
  app.undelivered_chat.checked.clear();
  if (dropped) keep_draft(app, *dropped);
}

void undelivered_disconnected(ClientApp& app) {
  UndeliveredState& u = app.undelivered_chat;
  // Without a connection no composer is shown: "the text stands in the composer" is over. A
  // text left as it came back goes back as it came; any other is kept as the user's draft.
  if (u.line == Line::Back) u.line = Line::None;
  if (!u.back.empty() && !app.composer_text.empty() && app.composer_text == u.back_text) {
    u.kept.insert(u.kept.begin(), std::make_move_iterator(u.back.begin()),
                  std::make_move_iterator(u.back.end()));
    app.composer_text.clear();
    app.reply_target.reset();
  }
  u.back.clear();
  if (app.selected_channel) {
    if (const Channel* c = channel_named(app, *app.selected_channel)) keep_draft(app, *c);
  }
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

std::vector<const KeptChat*> kept_elsewhere(const ClientApp& app) {
  std::vector<const KeptChat*> out;
  for (const KeptChat& k : app.undelivered_chat.kept) {
    if (!may_come_back_later(app, k)) out.push_back(&k);
  }
  return out;
}

std::string kept_label(const KeptChat& kept) {
  return named(kept);
}

void take_kept_clicked(ClientApp& app) {
  UndeliveredState& u = app.undelivered_chat;
  const Channel* shown = app.selected_channel ? channel_named(app, *app.selected_channel) : nullptr;
  if (!shown || shown->kind != ChannelKind::Threaded) return;
  const auto it = std::find_if(u.kept.begin(), u.kept.end(),
                               [&](const KeptChat& k) { return !may_come_back_later(app, k); });
  if (it == u.kept.end()) return;
  if (!app.composer_text.empty()) app.composer_text += '\n';
  app.composer_text += it->chat.body;
  app.focus_composer = true;
  u.kept.erase(it);
}

void discard_kept_clicked(ClientApp& app) {
  UndeliveredState& u = app.undelivered_chat;
  const auto it = std::find_if(u.kept.begin(), u.kept.end(),
                               [&](const KeptChat& k) { return !may_come_back_later(app, k); });
  if (it != u.kept.end()) u.kept.erase(it);
}

void follow_undelivered(ClientApp& app) {
  bring_back(app);
  update_status_line(app);
}

}  // namespace vl::app
