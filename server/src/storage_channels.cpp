// Channels, identities (discriminators) and bans.
#include <utility>

#include "storage_internal.hpp"
#include "vl/server/text.hpp"

namespace vl::server {
namespace {

using protocol::Channel;
using protocol::ChannelKind;
using storage_detail::each_row;
using storage_detail::execute;
using storage_detail::first_row;
using storage_detail::kind_from_text;
using storage_detail::kind_text;
using storage_detail::mapped;

constexpr std::string_view kChannelList =
    "SELECT id, name, kind, position FROM channels ORDER BY position ASC, id ASC";
constexpr std::string_view kChannelIds = "SELECT id FROM channels ORDER BY id ASC";
constexpr std::string_view kChannelHasMessages =
    "SELECT 1 FROM messages WHERE channel_id = ?1 LIMIT 1";
constexpr std::string_view kNextPosition = "SELECT COALESCE(MAX(position) + 1, 0) FROM channels";
constexpr std::string_view kInsertChannel =
    "INSERT INTO channels (id, name, kind, position) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kEditChannel = "UPDATE channels SET name = ?1, kind = ?2 WHERE id = ?3";
constexpr std::string_view kDeleteChannel = "DELETE FROM channels WHERE id = ?1";
constexpr std::string_view kMoveChannel = "UPDATE channels SET position = ?1 WHERE id = ?2";
constexpr std::string_view kChannelCount = "SELECT COUNT(*) FROM channels";
constexpr std::string_view kKnownIdentity =
    "SELECT discriminator FROM users WHERE token = ?1 AND name = ?2";
constexpr std::string_view kDiscriminators =
    "SELECT discriminator FROM users WHERE name = ?1 ORDER BY discriminator";
constexpr std::string_view kNewIdentity =
    "INSERT INTO users (token, name, discriminator, first_seen_ms, last_seen_ms)\n"
    "VALUES (?1, ?2, ?3, strftime('%s','now')*1000, strftime('%s','now')*1000)";
// The oldest identities first: rows are never updated, and a new row's rowid is above every
// other's.
constexpr std::string_view kIdentitiesByAge = "SELECT rowid, token, name FROM users ORDER BY rowid";
constexpr std::string_view kRemoveIdentity = "DELETE FROM users WHERE rowid = ?1";
constexpr std::string_view kBanCheck = "SELECT 1 FROM bans WHERE token = ?1";
constexpr std::string_view kBan =
    "INSERT OR REPLACE INTO bans (token, last_name, banned_at_ms)\n"
    "VALUES (?1, ?2, strftime('%s','now')*1000)";

constexpr std::size_t kMaxChannels = 255;

// The name a user gave: trimmed, and cut so that every channel list fits in one frame.
std::optional<std::string_view> user_channel_name(std::string_view name) {
  const std::string_view trimmed = unicode_trim(name);
  if (trimmed.empty()) return std::nullopt;
  return first_chars(trimmed, kMaxChannelNameChars);
}

// The walk over ascending values that finds the lowest free one from `first` on: a value
// equal to the candidate moves it up, a smaller one is skipped, the first larger one ends it.
struct LowestFree {
  std::int64_t candidate;
  bool done = false;
  void see(std::int64_t value) {
    if (value == candidate) {
      ++candidate;
    } else if (value > candidate) {
      done = true;
    }
  }
};

template <class T>
std::int64_t lowest_free(const std::vector<T>& taken, std::int64_t first) {
  LowestFree walk{first};
  for (const T v : taken) {
    walk.see(static_cast<std::int64_t>(v));
    if (walk.done) break;
  }
  return walk.candidate;
}

// The same walk straight over a query's rows, each narrowed to T: rows after the first
// gap are never read.
template <class T>
std::expected<std::int64_t, StorageError> lowest_free(sqlite::Query& q, std::int64_t first) {
  LowestFree walk{first};
  while (!walk.done) {
    auto row = mapped(q.step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    walk.see(static_cast<std::int64_t>(static_cast<T>(q.column_int64(0))));
  }
  return walk.candidate;
}

// Gives the listed ids the positions 0, 1, 2, ... (inside the caller's transaction).
std::expected<void, sqlite::Error> move_channels(sqlite::Db& db,
                                                 std::span<const std::uint8_t> ids) {
  auto q = db.prepare(kMoveChannel);  // once per call, reset for each id
  if (!q) return std::unexpected(std::move(q.error()));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto done = q->bind(1, static_cast<std::int64_t>(i)).bind(2, std::int64_t{ids[i]}).run();
    if (!done) return done;
    q->reset();
  }
  return {};
}

// The lowest id free in `taken` (ascending) under which no message is stored, deleted ones
// included: a new channel must not show a deleted one's history. nullopt when every free id
// has messages.
std::expected<std::optional<std::uint8_t>, StorageError> free_id_without_messages(
    sqlite::Db& db, const std::vector<std::uint8_t>& taken) {
  auto next_taken = taken.begin();
  for (std::size_t id = 0; id < kMaxChannels; ++id) {
    if (next_taken != taken.end() && *next_taken == id) {
      ++next_taken;
      continue;
    }
    auto stored = first_row(
        db.cached(kChannelHasMessages), [](const sqlite::Query&) { return true; },
        static_cast<std::int64_t>(id));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return static_cast<std::uint8_t>(id);
  }
  return std::nullopt;
}

std::int64_t column_int(const sqlite::Query& q) {
  return q.column_int64(0);
}

}  // namespace

// ---- channels

Storage::Result<std::vector<Channel>> Storage::list_channels() {
  std::lock_guard lock(mutex_);
  std::vector<Channel> out;
  auto done = each_row(db_->cached(kChannelList), [&out](const sqlite::Query& q) {
    out.push_back(Channel{.id = static_cast<std::uint8_t>(q.column_int64(0)),
                          .name = q.column_text(1),
                          .kind = kind_from_text(q.column_text(2))});
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

Storage::Result<Channel> Storage::create_channel(std::string_view name, ChannelKind kind) {
  const auto clean = user_channel_name(name);
  if (!clean) return std::unexpected(StorageError::channel_name_empty());
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> ids;
  auto listed = each_row(db_->cached(kChannelIds), [&ids](const sqlite::Query& q) {
    ids.push_back(static_cast<std::uint8_t>(q.column_int64(0)));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (ids.size() >= kMaxChannels) return std::unexpected(StorageError::channel_pool_full());
  auto found = free_id_without_messages(*db_, ids);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto id = found->value_or(static_cast<std::uint8_t>(lowest_free(ids, 0)));

  // A failed read puts the channel first rather than failing.
  const std::int64_t position =
      first_row(db_->prepare(kNextPosition), column_int).value_or(std::nullopt).value_or(0);
  auto done =
      execute(db_->prepare(kInsertChannel), std::int64_t{id}, *clean, kind_text(kind), position);
  if (!done) return std::unexpected(std::move(done.error()));
  return Channel{.id = id, .name = std::string(*clean), .kind = kind};
}

Storage::Result<Channel> Storage::edit_channel(std::uint8_t id, std::string_view name,
                                               ChannelKind kind) {
  const auto clean = user_channel_name(name);
  if (!clean) return std::unexpected(StorageError::channel_name_empty());
  std::lock_guard lock(mutex_);
  auto done = execute(db_->prepare(kEditChannel), *clean, kind_text(kind), std::int64_t{id});
  if (!done) return std::unexpected(std::move(done.error()));
  if (db_->changes() == 0) return std::unexpected(StorageError::channel_not_found(id));
  return Channel{.id = id, .name = std::string(*clean), .kind = kind};
}

Storage::Result<void> Storage::delete_channel(std::uint8_t id) {
  std::lock_guard lock(mutex_);
  auto done = execute(db_->prepare(kDeleteChannel), std::int64_t{id});
  if (!done) return std::unexpected(std::move(done.error()));
  if (db_->changes() == 0) return std::unexpected(StorageError::channel_not_found(id));
  return {};
}

Storage::Result<void> Storage::reorder_channels(std::span<const std::uint8_t> ids) {
  std::lock_guard lock(mutex_);
  if (auto begun = mapped(db_->exec("BEGIN DEFERRED")); !begun) return begun;
  auto done = move_channels(*db_, ids);
  if (done) done = db_->exec("COMMIT");
  if (!done) {
    // A failed COMMIT leaves the transaction open; left so, it would swallow every later
    // write of this connection. Roll back whatever failed.
    if (!db_->autocommit()) (void)db_->exec("ROLLBACK");
    return mapped(std::move(done));
  }
  return {};
}

Storage::Result<bool> Storage::seed_channels(std::span<const ChannelSeed> seeds) {
  std::lock_guard lock(mutex_);
  auto count = first_row(db_->prepare(kChannelCount), column_int);
  if (!count) return std::unexpected(std::move(count.error()));
  if (count->value_or(0) > 0) return false;
  // No transaction: a failing insert keeps the seeds inserted before it.
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    auto done = execute(db_->prepare(kInsertChannel), std::int64_t{seeds[i].id},
                        std::string_view(seeds[i].name), kind_text(seeds[i].kind),
                        static_cast<std::int64_t>(i));
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return true;
}

// ---- identities and bans

Storage::Result<std::uint16_t> Storage::discriminator_for(ClientToken token,
                                                          std::string_view name) {
  std::lock_guard lock(mutex_);
  const std::string key = hex_token(token);
  auto known = first_row(db_->cached(kKnownIdentity), column_int, std::string_view(key), name);
  if (!known) return std::unexpected(std::move(known.error()));
  if (*known) return static_cast<std::uint16_t>(**known);
  if (auto room = make_identity_room_locked(); !room) return std::unexpected(room.error());
  std::int64_t candidate = 0;
  {
    auto q = mapped(db_->cached(kDiscriminators));
    if (!q) return std::unexpected(std::move(q.error()));
    q->bind(1, name);
    auto free = lowest_free<std::uint16_t>(*q, 1);
    if (!free) return std::unexpected(std::move(free.error()));
    candidate = *free;
  }
  if (candidate > kMaxDiscriminator) {
    return std::unexpected(StorageError::discriminator_pool_full(std::string(name)));
  }
  auto done = execute(db_->prepare(kNewIdentity), std::string_view(key), name, candidate);
  if (!done) return std::unexpected(std::move(done.error()));
  if (identity_limit_) ++identity_rows_;
  return static_cast<std::uint16_t>(candidate);
}

Storage::Result<void> Storage::make_identity_room_locked() {
  if (!identity_limit_ || identity_rows_ < *identity_limit_) return {};
  // A connected session's identity stays: removing it would let a newcomer take its number.
  // Rows of a held token go only when no other row may, so one connected member cycling
  // through names cannot grow the table past the limit.
  std::optional<std::int64_t> token_free;
  std::optional<std::int64_t> name_free;
  {
    auto q = mapped(db_->prepare(kIdentitiesByAge));
    if (!q) return std::unexpected(std::move(q.error()));
    for (;;) {
      auto row = mapped(q->step());
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      const std::string token = q->column_text(1);
      if (!held_tokens_.contains(token)) {
        token_free = q->column_int64(0);
        break;
      }
      if (!name_free && !held_identities_.contains({token, q->column_text(2)})) {
        name_free = q->column_int64(0);
      }
    }
  }
  const std::optional<std::int64_t> oldest = token_free ? token_free : name_free;
  if (!oldest) return {};
  if (auto done = execute(db_->prepare(kRemoveIdentity), *oldest); !done) return done;
  if (db_->changes() > 0) --identity_rows_;
  return {};
}

void Storage::hold_identity(ClientToken token, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!identity_limit_) return;
  std::string key = hex_token(token);
  ++held_identities_[{key, std::string(name)}];
  ++held_tokens_[std::move(key)];
}

void Storage::release_identity(ClientToken token, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!identity_limit_) return;
  const std::string key = hex_token(token);
  auto release = [](auto& held, const auto& k) {
    auto it = held.find(k);
    if (it != held.end() && --it->second == 0) held.erase(it);
  };
  release(held_identities_, std::pair{key, std::string(name)});
  release(held_tokens_, key);
}

Storage::Result<bool> Storage::is_banned(ClientToken token) {
  std::lock_guard lock(mutex_);
  const std::string key = hex_token(token);
  auto row = first_row(db_->cached(kBanCheck), column_int, std::string_view(key));
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

Storage::Result<void> Storage::ban(ClientToken token, std::string_view name) {
  std::lock_guard lock(mutex_);
  const std::string key = hex_token(token);
  return execute(db_->prepare(kBan), std::string_view(key), name);
}

}  // namespace vl::server
