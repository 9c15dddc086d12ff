// Chat messages: posting, history pages, edits and soft deletion.
#include <algorithm>
#include <limits>
#include <utility>

#include "storage_internal.hpp"
#include "vl/runtime/utf8.hpp"

namespace vl::server {
namespace {

using protocol::ChatMessage;
using storage_detail::each_row;
using storage_detail::execute;
using storage_detail::first_row;
using storage_detail::to_sql_id;
using storage_detail::to_sql_int;

// A soft-deleted parent still has its row and passes this check, so a reply to it is accepted.
constexpr std::string_view kParentCheck = "SELECT channel_id FROM messages WHERE id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO messages (channel_id, parent_id, user_id, user_name, body, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kAuthor = "SELECT user_id FROM messages WHERE id = ?1";
constexpr std::string_view kMaxAuthor = "SELECT MAX(user_id) FROM messages";
constexpr std::string_view kDeletedCheck = "SELECT deleted_at FROM messages WHERE id = ?1";
constexpr std::string_view kEdit = "UPDATE messages SET body = ?1, edited_at = ?2 WHERE id = ?3";
// The IS NULL guard makes a repeated deletion touch no row, which delete_message reads from
// changes() to leave its byte count alone.
constexpr std::string_view kSoftDelete =
    "UPDATE messages SET body = ?1, deleted_at = ?2 WHERE id = ?3 AND deleted_at IS NULL";
constexpr std::string_view kOne =
    "SELECT id, channel_id, parent_id, user_id, user_name, body,\n"
    "created_at, edited_at, deleted_at\n"
    "FROM messages WHERE id = ?1";
// Two page queries instead of one with "(?2 IS NULL OR id < ?2)": that form keeps SQLite
// from using the index range on id, so a page far back walked every newer row.
constexpr std::string_view kNewestPage =
    "SELECT id, channel_id, parent_id, user_id, user_name, body,\n"
    "created_at, edited_at, deleted_at\n"
    "FROM messages\n"
    "WHERE channel_id = ?1\n"
    "ORDER BY id DESC\n"
    "LIMIT ?2";
// The bound is exclusive, so a caller passing the oldest id it holds does not get that message
// again.
constexpr std::string_view kPageBefore =
    "SELECT id, channel_id, parent_id, user_id, user_name, body,\n"
    "created_at, edited_at, deleted_at\n"
    "FROM messages\n"
    "WHERE channel_id = ?1 AND id < ?2\n"
    "ORDER BY id DESC\n"
    "LIMIT ?3";

// This removes rows for good and across all channels, unlike the soft deletion above. ?2 names one
// id to spare.
constexpr std::string_view kRemoveOldest = "DELETE FROM messages WHERE id <= ?1 AND id <> ?2";

constexpr std::string_view kDeletedBody = "[deleted]";

// Undoes to_sql_id for nullable columns: the cast back restores the same 64-bit pattern, and NULL
// stays nullopt.
std::optional<std::uint64_t> to_u64(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Reads the nine columns of kOne / the page queries.
ChatMessage read_message(const sqlite::Query& q) {
  // Columns are read by index, so the SELECT lists of kOne, kNewestPage and kPageBefore must keep
  // the same order.
  ChatMessage m;
  m.id = static_cast<std::uint64_t>(q.column_int64(0));
  m.channel_id = static_cast<std::uint8_t>(q.column_int64(1));
  m.parent_id = to_u64(q.column_optional(2));
  m.user_id = static_cast<std::uint32_t>(q.column_int64(3));
  m.user_name = q.column_text(4);
  m.body = q.column_text(5);
  m.created_at_ms = static_cast<std::uint64_t>(q.column_int64(6));
  m.edited_at_ms = to_u64(q.column_optional(7));
  m.deleted_at_ms = to_u64(q.column_optional(8));
  return m;
}

std::uint8_t column_u8(const sqlite::Query& q) {
  return static_cast<std::uint8_t>(q.column_int64(0));
}

bool column_is_set(const sqlite::Query& q) {
  return q.column_optional(0).has_value();
}

// Whether trimming would leave nothing: decided at the first character that is not white space,
// where a trim walks every body to its end.
bool blank(std::string_view body) {
  // An empty body never enters the loop and counts as blank. A byte that starts no valid sequence
  // counts as content. The index moves by whole characters, so "  a" is decided at index 2.
  for (std::size_t i = 0; i < body.size();) {
    const runtime::Utf8Char c = runtime::read_utf8(body, i);
    if (c.kind == runtime::Utf8Kind::NoSequence || !runtime::is_white_space(c.value)) return false;
    i += c.length;
  }
  return true;
}

// Argument checks, run before the lock. Blank beats too long.
std::optional<StorageError> check_body(std::string_view body, std::uint64_t max_body) {
  if (blank(body)) return StorageError::body_empty();
  // The limit is in bytes, not characters, and a body of exactly max_body bytes passes.
  if (body.size() > max_body) return StorageError::body_too_large(max_body);
  return std::nullopt;
}

// A limit of 0 becomes 1, so a page asks for at least one message.
std::uint16_t clamp_limit(std::uint16_t limit) {
  return std::clamp<std::uint16_t>(limit, 1, kMaxHistoryPage);
}

}  // namespace

// Validates the body, checks that the parent lies in the same channel, frees room under the byte
// limit, then inserts. The returned message is built from the arguments and the new id, without
// reading the row back.
Storage::Result<ChatMessage> Storage::post_message(std::uint8_t channel_id,
                                                   std::optional<std::uint64_t> parent_id,
                                                   std::uint32_t user_id,
                                                   std::string_view user_name,
                                                   std::string_view body, std::uint64_t max_body,
                                                   std::uint64_t now_ms) {
  if (auto bad = check_body(body, max_body)) return std::unexpected(std::move(*bad));
  std::lock_guard lock(mutex_);
  if (parent_id) {
    auto parent_channel = first_row(db_->cached(kParentCheck), column_u8, to_sql_id(*parent_id));
    if (!parent_channel) return std::unexpected(std::move(parent_channel.error()));
    // No row compares unequal too: a missing parent is not found either.
    if (*parent_channel != channel_id) return std::unexpected(StorageError::not_found(*parent_id));
  }
  // Room is made before the insert, so the new message cannot be among those removed, and nullopt
  // says that no stored message needs sparing.
  if (auto room = make_room_locked(body.size(), std::nullopt); !room) {
    return std::unexpected(std::move(room.error()));
  }
  std::optional<std::int64_t> parent;
  if (parent_id) parent = to_sql_id(*parent_id);
  auto done = execute(db_->cached(kInsert), std::int64_t{channel_id}, parent, std::int64_t{user_id},
                      user_name, body, to_sql_int(now_ms));
  if (!done) return std::unexpected(std::move(done.error()));
  // The insert names no id, so SQLite picks it. It has to be read before another insert on this
  // connection, which the held lock ensures within this class.
  const auto id = static_cast<std::uint64_t>(db_->last_insert_rowid());
  if (body_limit_) {
    // The size map is kept in id order, oldest first, and a new id normally belongs at its end.
    // The hint only saves the search.
    body_sizes_.emplace_hint(body_sizes_.end(), id, body.size());
    body_bytes_ += body.size();
  }
  return ChatMessage{
      .id = id,
      .channel_id = channel_id,
      .parent_id = parent_id,
      .user_id = user_id,
      .user_name = std::string(user_name),
      .body = std::string(body),
      .created_at_ms = now_ms,
      .edited_at_ms = std::nullopt,
      .deleted_at_ms = std::nullopt,
  };
}

// Asks for one row more than the page holds to learn whether older messages exist, then returns
// the page oldest first. With n = 2 and rows 9, 8, 7 coming back, 7 is dropped, has_more is set
// and the page is 8, 9.
Storage::Result<HistoryPage> Storage::history(std::uint8_t channel_id,
                                              std::optional<std::uint64_t> before,
                                              std::uint16_t limit) {
  const std::uint16_t n = clamp_limit(limit);
  std::lock_guard lock(mutex_);
  HistoryPage page;
  page.messages.reserve(n + 1u);
  const auto keep = [&page](const sqlite::Query& q) { page.messages.push_back(read_message(q)); };
  const std::int64_t rows = std::int64_t{n} + 1;
  // Every stored id is below INT64_MAX, so a larger `before` means "all of them".
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Without the min, a `before` above INT64_MAX would turn negative in the cast and match no rows.
  auto done = before ? each_row(db_->cached(kPageBefore), keep, std::int64_t{channel_id},
                                to_sql_id(std::min(*before, max)), rows)
                     : each_row(db_->cached(kNewestPage), keep, std::int64_t{channel_id}, rows);
  if (!done) return std::unexpected(std::move(done.error()));
  if (page.messages.size() > n) {
    // Rows are still newest first here, so cutting the tail drops the oldest one. This must happen
    // before the reverse.
    page.messages.resize(n);
    page.has_more = true;
  }
  std::reverse(page.messages.begin(), page.messages.end());
  return page;
}

// Only the author or an admin may edit. Ownership is checked before deletion, so a stranger gets
// not_allowed even for a deleted message, while a missing id is not_found for everyone.
Storage::Result<ChatMessage> Storage::edit_message(std::uint64_t id, std::string_view body,
                                                   std::uint32_t caller, bool is_admin,
                                                   std::uint64_t max_body, std::uint64_t now_ms) {
  if (auto bad = check_body(body, max_body)) return std::unexpected(std::move(*bad));
  std::lock_guard lock(mutex_);
  auto owner = message_owner_locked(id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!is_admin && *owner != caller) return std::unexpected(StorageError::not_allowed());
  auto deleted = first_row(db_->prepare(kDeletedCheck), column_is_set, to_sql_id(id));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (deleted->value_or(false)) return std::unexpected(StorageError::not_found(id));
  // The old size is needed twice: to request only the growth and to correct the total afterwards.
  // Without a body limit sizes are not tracked and 0 stands in.
  const std::uint64_t old_size = body_limit_ ? body_sizes_[id] : 0;
  if (body.size() > old_size) {
    // Growing from 100 to 130 bytes asks for 30. Passing the id keeps the eviction from removing
    // the very message being edited.
    if (auto room = make_room_locked(body.size() - old_size, id); !room) {
      return std::unexpected(std::move(room.error()));
    }
  }
  auto done = execute(db_->prepare(kEdit), body, to_sql_int(now_ms), to_sql_id(id));
  if (!done) return std::unexpected(std::move(done.error()));
  if (body_limit_) {
    body_sizes_[id] = body.size();
    // Subtracting first keeps the unsigned total from wrapping, since it still includes the old
    // size even after an eviction.
    body_bytes_ = body_bytes_ - old_size + body.size();
  }
  return get_message_locked(id);
}

// The row stays and only its body is replaced, so replies keep a parent to point at.
Storage::Result<ChatMessage> Storage::delete_message(std::uint64_t id, std::uint32_t caller,
                                                     bool is_admin, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto owner = message_owner_locked(id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!is_admin && *owner != caller) return std::unexpected(StorageError::not_allowed());
  // A second deletion changes no row and keeps the first time; that is still success.
  auto done = execute(db_->prepare(kSoftDelete), kDeletedBody, to_sql_int(now_ms), to_sql_id(id));
  if (!done) return std::unexpected(std::move(done.error()));
  if (body_limit_ && db_->changes() > 0) {
    // A 100-byte body replaced by the 9-byte marker lowers the total by 91.
    std::uint64_t& size = body_sizes_[id];
    body_bytes_ = body_bytes_ - size + kDeletedBody.size();
    size = kDeletedBody.size();
  }
  return get_message_locked(id);
}

Storage::Result<ChatMessage> Storage::get_message(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return get_message_locked(id);
}

Storage::Result<std::uint32_t> Storage::message_owner(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return message_owner_locked(id);
}

// Soft-deleted messages count too, because their rows keep user_id. With no messages the result is
// 0.
Storage::Result<std::uint32_t> Storage::max_author_id() {
  std::lock_guard lock(mutex_);
  // MAX over no rows is one row holding NULL.
  auto max = first_row(db_->prepare(kMaxAuthor),
                       [](const sqlite::Query& q) { return q.column_optional(0).value_or(0); });
  if (!max) return std::unexpected(std::move(max.error()));
  return static_cast<std::uint32_t>(max->value_or(0));
}

// Expects mutex_ to be held. Soft-deleted messages are returned as well, with the marker as body
// and deleted_at_ms set.
Storage::Result<ChatMessage> Storage::get_message_locked(std::uint64_t id) {
  auto message = first_row(db_->cached(kOne), read_message, to_sql_id(id));
  if (!message) return std::unexpected(std::move(message.error()));
  if (!*message) return std::unexpected(StorageError::not_found(id));
  return std::move(**message);
}

// Evicts oldest messages until `adding` more bytes fit, sparing `keep`. With a limit of 100, 90
// stored and 30 to add, the excess is 20: oldest sizes 5, 10 and 40 free 55, so three messages go
// and 35 bytes remain. Expects mutex_ to be held.
Storage::Result<void> Storage::make_room_locked(std::uint64_t adding,
                                                std::optional<std::uint64_t> keep) {
  if (!body_limit_ || body_bytes_ + adding <= *body_limit_) return {};
  // The oldest messages up to the last one that must go; one delete takes them all.
  const std::uint64_t excess = body_bytes_ + adding - *body_limit_;
  std::uint64_t freed = 0;
  auto end = body_sizes_.begin();
  for (; end != body_sizes_.end() && freed < excess; ++end) {
    // An empty `keep` is unequal to every id. The kept message is walked past but frees nothing,
    // so the walk goes on to younger ones to make up for it.
    if (end->first != keep) freed += end->second;
  }
  // Past every message: all go, and the new body is stored all the same.
  if (end == body_sizes_.begin()) return {};
  const std::uint64_t last = std::prev(end)->first;
  // NULL would not work for "keep nothing": `id <> NULL` is never true in SQL, and the delete
  // would remove no row.
  const std::int64_t kept = keep ? to_sql_id(*keep) : -1;
  // The database goes first, so a failed delete leaves the size map and the total as they were.
  auto done = execute(db_->cached(kRemoveOldest), to_sql_id(last), kept);
  if (!done) return std::unexpected(std::move(done.error()));
  std::optional<std::uint64_t> kept_size;
  if (keep) {
    // Only a kept id inside the erased range needs saving; a later one survives the erase by
    // itself.
    if (const auto it = body_sizes_.find(*keep); it != body_sizes_.end() && it->first <= last) {
      kept_size = it->second;
    }
  }
  body_sizes_.erase(body_sizes_.begin(), end);
  if (kept_size) body_sizes_.emplace(*keep, *kept_size);
  // `freed` never included the kept message, so its bytes stay in the total, matching the entry
  // put back above.
  body_bytes_ -= freed;
  return {};
}

// Also serves as the existence check for edits and deletions. It finds soft-deleted rows too, so
// edit_message tests deletion separately. Expects mutex_ to be held.
Storage::Result<std::uint32_t> Storage::message_owner_locked(std::uint64_t id) {
  auto owner = first_row(
      db_->cached(kAuthor),
      [](const sqlite::Query& q) { return static_cast<std::uint32_t>(q.column_int64(0)); },
      to_sql_id(id));
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!*owner) return std::unexpected(StorageError::not_found(id));
  return **owner;
}

}  // namespace vl::server
