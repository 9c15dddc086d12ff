// Chat messages: posting, history pages, edits and soft deletion.
#include <algorithm>
#include <limits>
#include <utility>

#include "storage_internal.hpp"
#include "vl/server/text.hpp"

namespace vl::server {
namespace {

using protocol::ChatMessage;
using storage_detail::to_error;
using storage_detail::to_sql_id;

constexpr std::string_view kParentCheck = "SELECT channel_id FROM messages WHERE id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO messages (channel_id, parent_id, user_id, user_name, body, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kAuthor = "SELECT user_id FROM messages WHERE id = ?1";
constexpr std::string_view kMaxAuthor = "SELECT MAX(user_id) FROM messages";
constexpr std::string_view kDeletedCheck = "SELECT deleted_at FROM messages WHERE id = ?1";
constexpr std::string_view kEdit = "UPDATE messages SET body = ?1, edited_at = ?2 WHERE id = ?3";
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
constexpr std::string_view kPageBefore =
    "SELECT id, channel_id, parent_id, user_id, user_name, body,\n"
    "created_at, edited_at, deleted_at\n"
    "FROM messages\n"
    "WHERE channel_id = ?1 AND id < ?2\n"
    "ORDER BY id DESC\n"
    "LIMIT ?3";

constexpr std::string_view kDeletedBody = "[deleted]";

std::optional<std::uint64_t> to_u64(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Reads the nine columns of kOne / the page queries.
ChatMessage read_message(const sqlite::Query& q) {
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

// Argument checks, run before the lock. Blank beats too long.
std::optional<StorageError> check_body(std::string_view body, std::uint64_t max_body) {
  if (unicode_trim(body).empty()) return StorageError::body_empty();
  if (body.size() > max_body) return StorageError::body_too_large(max_body);
  return std::nullopt;
}

std::uint16_t clamp_limit(std::uint16_t limit) {
  return std::clamp<std::uint16_t>(limit, 1, kMaxHistoryPage);
}

}  // namespace

Storage::Result<ChatMessage> Storage::post_message(std::uint8_t channel_id,
                                                   std::optional<std::uint64_t> parent_id,
                                                   std::uint32_t user_id,
                                                   std::string_view user_name,
                                                   std::string_view body, std::uint64_t max_body,
                                                   std::uint64_t now_ms) {
  if (auto bad = check_body(body, max_body)) return std::unexpected(std::move(*bad));
  std::lock_guard lock(mutex_);
  if (parent_id) {
    auto q = db_->cached(kParentCheck);
    if (!q) return std::unexpected(to_error(std::move(q.error())));
    auto row = q->bind(1, to_sql_id(*parent_id)).step();
    if (!row) return std::unexpected(to_error(std::move(row.error())));
    if (!*row || static_cast<std::uint8_t>(q->column_int64(0)) != channel_id) {
      return std::unexpected(StorageError::not_found(*parent_id));
    }
  }
  auto q = db_->cached(kInsert);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  std::optional<std::int64_t> parent;
  if (parent_id) parent = to_sql_id(*parent_id);
  auto done = q->bind(1, std::int64_t{channel_id})
                  .bind(2, parent)
                  .bind(3, std::int64_t{user_id})
                  .bind(4, user_name)
                  .bind(5, body)
                  .bind(6, storage_detail::to_sql_int(now_ms))
                  .run();
  if (!done) return std::unexpected(to_error(std::move(done.error())));
  return ChatMessage{
      .id = static_cast<std::uint64_t>(db_->last_insert_rowid()),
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

Storage::Result<HistoryPage> Storage::history(std::uint8_t channel_id,
                                              std::optional<std::uint64_t> before,
                                              std::uint16_t limit) {
  const std::uint16_t n = clamp_limit(limit);
  std::lock_guard lock(mutex_);
  auto q = db_->cached(before ? kPageBefore : kNewestPage);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  q->bind(1, std::int64_t{channel_id});
  if (before) {
    // Every stored id is below INT64_MAX, so a larger `before` means "all of them".
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    q->bind(2, to_sql_id(std::min(*before, max))).bind(3, std::int64_t{n} + 1);
  } else {
    q->bind(2, std::int64_t{n} + 1);
  }
  HistoryPage page;
  page.messages.reserve(n + 1u);
  for (;;) {
    auto row = q->step();
    if (!row) return std::unexpected(to_error(std::move(row.error())));
    if (!*row) break;
    page.messages.push_back(read_message(*q));
  }
  if (page.messages.size() > n) {
    page.messages.resize(n);
    page.has_more = true;
  }
  std::reverse(page.messages.begin(), page.messages.end());
  return page;
}

Storage::Result<ChatMessage> Storage::edit_message(std::uint64_t id, std::string_view body,
                                                   std::uint32_t caller, bool is_admin,
                                                   std::uint64_t max_body, std::uint64_t now_ms) {
  if (auto bad = check_body(body, max_body)) return std::unexpected(std::move(*bad));
  std::lock_guard lock(mutex_);
  auto owner = message_owner_locked(id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!is_admin && *owner != caller) return std::unexpected(StorageError::not_allowed());
  {
    auto q = db_->prepare(kDeletedCheck);
    if (!q) return std::unexpected(to_error(std::move(q.error())));
    auto row = q->bind(1, to_sql_id(id)).step();
    if (!row) return std::unexpected(to_error(std::move(row.error())));
    if (*row && q->column_optional(0)) return std::unexpected(StorageError::not_found(id));
  }
  {
    auto q = db_->prepare(kEdit);
    if (!q) return std::unexpected(to_error(std::move(q.error())));
    auto done =
        q->bind(1, body).bind(2, storage_detail::to_sql_int(now_ms)).bind(3, to_sql_id(id)).run();
    if (!done) return std::unexpected(to_error(std::move(done.error())));
  }
  return get_message_locked(id);
}

Storage::Result<ChatMessage> Storage::delete_message(std::uint64_t id, std::uint32_t caller,
                                                     bool is_admin, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto owner = message_owner_locked(id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!is_admin && *owner != caller) return std::unexpected(StorageError::not_allowed());
  {
    auto q = db_->prepare(kSoftDelete);
    if (!q) return std::unexpected(to_error(std::move(q.error())));
    // A second deletion changes no row and keeps the first time; that is still success.
    auto done = q->bind(1, kDeletedBody)
                    .bind(2, storage_detail::to_sql_int(now_ms))
                    .bind(3, to_sql_id(id))
                    .run();
    if (!done) return std::unexpected(to_error(std::move(done.error())));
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

Storage::Result<std::uint32_t> Storage::max_author_id() {
  std::lock_guard lock(mutex_);
  auto q = db_->prepare(kMaxAuthor);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  auto row = q->step();
  if (!row) return std::unexpected(to_error(std::move(row.error())));
  if (!*row) return 0u;
  return static_cast<std::uint32_t>(q->column_optional(0).value_or(0));
}

Storage::Result<ChatMessage> Storage::get_message_locked(std::uint64_t id) {
  auto q = db_->cached(kOne);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  auto row = q->bind(1, to_sql_id(id)).step();
  if (!row) return std::unexpected(to_error(std::move(row.error())));
  if (!*row) return std::unexpected(StorageError::not_found(id));
  return read_message(*q);
}

Storage::Result<std::uint32_t> Storage::message_owner_locked(std::uint64_t id) {
  auto q = db_->cached(kAuthor);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  auto row = q->bind(1, to_sql_id(id)).step();
  if (!row) return std::unexpected(to_error(std::move(row.error())));
  if (!*row) return std::unexpected(StorageError::not_found(id));
  return static_cast<std::uint32_t>(q->column_int64(0));
}

}  // namespace vl::server
