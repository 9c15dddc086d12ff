// Channels, identities (discriminators) and bans.
#include <utility>

#include "storage_internal.hpp"
#include "vl/server/text.hpp"

namespace vl::server {
namespace {

using protocol::Channel;
using protocol::ChannelKind;
using storage_detail::kind_from_text;
using storage_detail::kind_text;
using storage_detail::to_error;

constexpr std::string_view kChannelList =
    "SELECT id, name, kind, position FROM channels ORDER BY position ASC, id ASC";
constexpr std::string_view kChannelIds = "SELECT id FROM channels ORDER BY id ASC";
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
    auto row = q.step();
    if (!row) return std::unexpected(to_error(std::move(row.error())));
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

// Runs a single-column integer query to the end, narrowing each value to T.
template <class T>
std::expected<std::vector<T>, StorageError> collect(sqlite::Query& q) {
  std::vector<T> out;
  for (;;) {
    auto row = q.step();
    if (!row) return std::unexpected(to_error(std::move(row.error())));
    if (!*row) return out;
    out.push_back(static_cast<T>(q.column_int64(0)));
  }
}

}  // namespace

// ---- channels

Storage::Result<std::vector<Channel>> Storage::list_channels() {
  std::lock_guard lock(mutex_);
  auto q = db_->cached(kChannelList);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  std::vector<Channel> out;
  for (;;) {
    auto row = q->step();
    if (!row) return std::unexpected(to_error(std::move(row.error())));
    if (!*row) return out;
    out.push_back(Channel{.id = static_cast<std::uint8_t>(q->column_int64(0)),
                          .name = q->column_text(1),
                          .kind = kind_from_text(q->column_text(2))});
  }
}

Storage::Result<Channel> Storage::create_channel(std::string_view name, ChannelKind kind) {
  const auto clean = user_channel_name(name);
  if (!clean) return std::unexpected(StorageError::channel_name_empty());
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> ids;
  {
    auto q = db_->cached(kChannelIds);
    if (!q) return std::unexpected(to_error(std::move(q.error())));
    auto got = collect<std::uint8_t>(*q);
    if (!got) return std::unexpected(std::move(got.error()));
    ids = std::move(*got);
  }
  if (ids.size() >= kMaxChannels) return std::unexpected(StorageError::channel_pool_full());
  const auto id = static_cast<std::uint8_t>(lowest_free(ids, 0));

  std::int64_t position = 0;  // a failed read puts the channel first rather than failing
  if (auto q = db_->prepare(kNextPosition)) {
    if (auto row = q->step(); row && *row) position = q->column_int64(0);
  }
  auto q = db_->prepare(kInsertChannel);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  auto done =
      q->bind(1, std::int64_t{id}).bind(2, *clean).bind(3, kind_text(kind)).bind(4, position).run();
  if (!done) return std::unexpected(to_error(std::move(done.error())));
  return Channel{.id = id, .name = std::string(*clean), .kind = kind};
}

Storage::Result<Channel> Storage::edit_channel(std::uint8_t id, std::string_view name,
                                               ChannelKind kind) {
  const auto clean = user_channel_name(name);
  if (!clean) return std::unexpected(StorageError::channel_name_empty());
  std::lock_guard lock(mutex_);
  auto q = db_->prepare(kEditChannel);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  auto done = q->bind(1, *clean).bind(2, kind_text(kind)).bind(3, std::int64_t{id}).run();
  if (!done) return std::unexpected(to_error(std::move(done.error())));
  if (db_->changes() == 0) return std::unexpected(StorageError::channel_not_found(id));
  return Channel{.id = id, .name = std::string(*clean), .kind = kind};
}

Storage::Result<void> Storage::delete_channel(std::uint8_t id) {
  std::lock_guard lock(mutex_);
  auto q = db_->prepare(kDeleteChannel);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  auto done = q->bind(1, std::int64_t{id}).run();
  if (!done) return std::unexpected(to_error(std::move(done.error())));
  if (db_->changes() == 0) return std::unexpected(StorageError::channel_not_found(id));
  return {};
}

Storage::Result<void> Storage::reorder_channels(std::span<const std::uint8_t> ids) {
  std::lock_guard lock(mutex_);
  if (auto begun = db_->exec("BEGIN DEFERRED"); !begun) {
    return std::unexpected(to_error(std::move(begun.error())));
  }
  auto done = move_channels(*db_, ids);
  if (done) done = db_->exec("COMMIT");
  if (!done) {
    // A failed COMMIT leaves the transaction open; left so, it would swallow every later
    // write of this connection. Roll back whatever failed.
    if (!db_->autocommit()) (void)db_->exec("ROLLBACK");
    return std::unexpected(to_error(std::move(done.error())));
  }
  return {};
}

Storage::Result<bool> Storage::seed_channels(std::span<const ChannelSeed> seeds) {
  std::lock_guard lock(mutex_);
  {
    auto q = db_->prepare(kChannelCount);
    if (!q) return std::unexpected(to_error(std::move(q.error())));
    auto row = q->step();
    if (!row) return std::unexpected(to_error(std::move(row.error())));
    if (*row && q->column_int64(0) > 0) return false;
  }
  // No transaction: a failing insert keeps the seeds inserted before it.
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    auto q = db_->prepare(kInsertChannel);
    if (!q) return std::unexpected(to_error(std::move(q.error())));
    auto done = q->bind(1, std::int64_t{seeds[i].id})
                    .bind(2, std::string_view(seeds[i].name))
                    .bind(3, kind_text(seeds[i].kind))
                    .bind(4, static_cast<std::int64_t>(i))
                    .run();
    if (!done) return std::unexpected(to_error(std::move(done.error())));
  }
  return true;
}

// ---- identities and bans

Storage::Result<std::uint16_t> Storage::discriminator_for(ClientToken token,
                                                          std::string_view name) {
  std::lock_guard lock(mutex_);
  const std::string key = hex_token(token);
  {
    auto q = db_->cached(kKnownIdentity);
    if (!q) return std::unexpected(to_error(std::move(q.error())));
    auto row = q->bind(1, std::string_view(key)).bind(2, name).step();
    if (!row) return std::unexpected(to_error(std::move(row.error())));
    if (*row) return static_cast<std::uint16_t>(q->column_int64(0));
  }
  std::int64_t candidate = 0;
  {
    auto q = db_->cached(kDiscriminators);
    if (!q) return std::unexpected(to_error(std::move(q.error())));
    q->bind(1, name);
    auto free = lowest_free<std::uint16_t>(*q, 1);
    if (!free) return std::unexpected(std::move(free.error()));
    candidate = *free;
  }
  if (candidate > kMaxDiscriminator) {
    return std::unexpected(StorageError::discriminator_pool_full(std::string(name)));
  }
  auto q = db_->prepare(kNewIdentity);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  auto done = q->bind(1, std::string_view(key)).bind(2, name).bind(3, candidate).run();
  if (!done) return std::unexpected(to_error(std::move(done.error())));
  return static_cast<std::uint16_t>(candidate);
}

Storage::Result<bool> Storage::is_banned(ClientToken token) {
  std::lock_guard lock(mutex_);
  const std::string key = hex_token(token);
  auto q = db_->cached(kBanCheck);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  auto row = q->bind(1, std::string_view(key)).step();
  if (!row) return std::unexpected(to_error(std::move(row.error())));
  return *row;
}

Storage::Result<void> Storage::ban(ClientToken token, std::string_view name) {
  std::lock_guard lock(mutex_);
  const std::string key = hex_token(token);
  auto q = db_->prepare(kBan);
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  auto done = q->bind(1, std::string_view(key)).bind(2, name).run();
  if (!done) return std::unexpected(to_error(std::move(done.error())));
  return {};
}

}  // namespace vl::server
