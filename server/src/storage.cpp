// Opening, schema migration, errors and the token text.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "storage_internal.hpp"
#include "vl/runtime/log.hpp"

namespace vl::server {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::int64_t kSchemaVersion = 4;
constexpr std::string_view kServerTarget = "voice_lumna_server";

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nPRAGMA foreign_keys = ON;\n"
    "PRAGMA temp_store = MEMORY;";

// Step n creates what schema version n added; each step is idempotent (IF NOT EXISTS).
constexpr const char* kSchemaSteps[] = {
    R"(
CREATE TABLE IF NOT EXISTS messages (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    channel_id  INTEGER NOT NULL,
    parent_id   INTEGER,
    user_id     INTEGER NOT NULL,
    user_name   TEXT NOT NULL,
    body        TEXT NOT NULL,
    created_at  INTEGER NOT NULL,
    edited_at   INTEGER,
    deleted_at  INTEGER
);
CREATE INDEX IF NOT EXISTS idx_msg_channel_id ON messages(channel_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_msg_parent ON messages(parent_id) WHERE parent_id IS NOT NULL;
)",
    R"(
CREATE TABLE IF NOT EXISTS users (
    token         TEXT NOT NULL,
    name          TEXT NOT NULL,
    discriminator INTEGER NOT NULL,
    first_seen_ms INTEGER NOT NULL,
    last_seen_ms  INTEGER NOT NULL,
    PRIMARY KEY (token, name)
);
CREATE INDEX IF NOT EXISTS idx_users_name_disc ON users(name, discriminator);
)",
    R"(
CREATE TABLE IF NOT EXISTS channels (
    id       INTEGER PRIMARY KEY,
    name     TEXT NOT NULL,
    kind     TEXT NOT NULL,
    position INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_channels_position ON channels(position);
)",
    R"(
CREATE TABLE IF NOT EXISTS bans (
    token       TEXT PRIMARY KEY,
    last_name   TEXT NOT NULL,
    banned_at_ms INTEGER NOT NULL
);
)",
};

// A failed read counts as a new database.
std::int64_t read_user_version(sqlite::Db& db) {
  auto query = db.prepare("PRAGMA user_version");
  if (!query) return 0;
  auto row = query->step();
  if (!row || !*row) return 0;
  return query->column_int64(0);
}

// Rust-like debug text of a string: quoted, with quotes, backslashes and controls escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// SQLite's memory statistics take a process-wide mutex on every allocation; nothing here
// reads them. Only possible before the library's first use, so a late call is ignored.
void tune_library() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// The database holds every client's identity token: a new file is made 0600 before SQLite
// opens it, whatever the umask (SQLite gives its -wal and -shm files the database's mode). An
// existing file, or one SQLite cannot be given as a plain path (a "file:" URI), is left alone.
void create_private(const std::string& path) {
  if (path.starts_with("file:")) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // exists, or cannot be made: SQLite reports the latter
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

void warn_if_readable_by_others(const std::string& path, sqlite::Db& db) {
  const char* file = sqlite3_db_filename(db.handle(), "main");
  struct stat st {};
  if (file == nullptr || *file == '\0' || ::stat(file, &st) != 0) return;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    VL_WARN(kServerTarget, fmt::format("chat storage readable by other users: {}", path));
  }
}

}  // namespace

// ---- StorageError

StorageError StorageError::open(std::string path, std::string source, int code) {
  return {.kind = Kind::Open, .path = std::move(path), .text = std::move(source), .code = code};
}

StorageError StorageError::sqlite(std::string text, int code) {
  return {.kind = Kind::Sqlite, .text = std::move(text), .code = code};
}

StorageError StorageError::read_only(std::string path) {
  return {.kind = Kind::ReadOnly, .path = std::move(path)};
}

StorageError StorageError::discriminator_pool_full(std::string name) {
  return {.kind = Kind::DiscriminatorPoolFull, .text = std::move(name)};
}

std::string StorageError::message() const {
  switch (kind) {
    case Kind::Open:
      return fmt::format("open {}: {}", path, text);
    case Kind::Sqlite:
      return fmt::format("sqlite: {}", text);
    case Kind::NotFound:
      return fmt::format("message {} not found", value);
    case Kind::NotAllowed:
      return "not allowed: caller is neither the owner nor admin";
    case Kind::BodyTooLarge:
      return fmt::format("body exceeds {} bytes", value);
    case Kind::BodyEmpty:
      return "body must not be empty";
    case Kind::DiscriminatorPoolFull:
      return fmt::format("discriminator pool for name '{}' is full (1..=9999)", text);
    case Kind::ChannelPoolFull:
      return "channel id pool full (255 channels max)";
    case Kind::ChannelNotFound:
      return fmt::format("channel {} not found", value);
    case Kind::ChannelNameEmpty:
      return "channel name must not be empty";
    case Kind::ReadOnly:
      return fmt::format("database is read-only: {}", path);
  }
  return "unknown storage error";
}

std::string StorageError::debug() const {
  switch (kind) {
    case Kind::Open:
      return fmt::format("Open {{ path: {}, source: {} }}", quoted(path), quoted(text));
    case Kind::Sqlite:
      return fmt::format("Sqlite({})", quoted(text));
    case Kind::NotFound:
      return fmt::format("NotFound({})", value);
    case Kind::NotAllowed:
      return "NotAllowed";
    case Kind::BodyTooLarge:
      return fmt::format("BodyTooLarge {{ max: {} }}", value);
    case Kind::BodyEmpty:
      return "BodyEmpty";
    case Kind::DiscriminatorPoolFull:
      return fmt::format("DiscriminatorPoolFull({})", quoted(text));
    case Kind::ChannelPoolFull:
      return "ChannelPoolFull";
    case Kind::ChannelNotFound:
      return fmt::format("ChannelNotFound({})", value);
    case Kind::ChannelNameEmpty:
      return "ChannelNameEmpty";
    case Kind::ReadOnly:
      return fmt::format("ReadOnly {{ path: {} }}", quoted(path));
  }
  return "Unknown";
}

// ---- opening

Storage::Storage(Tag, sqlite::Db db, std::optional<std::uint64_t> body_limit)
    : db_(std::make_unique<sqlite::Db>(std::move(db))), body_limit_(body_limit) {}

Storage::~Storage() = default;

Storage::Result<std::shared_ptr<Storage>> Storage::open(std::string_view path) {
  tune_library();
  const std::string name(path);
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(
        StorageError::open(name, "path contains a nul character", SQLITE_CANTOPEN));
  }
  create_private(name);
  auto db = sqlite::Db::open(name.c_str(), kOpenFlags);
  if (!db) return std::unexpected(StorageError::open(name, db.error().text, db.error().code));
  // SQLite falls back to reading only when it may not write the file; every Hello would then
  // fail, so the start does instead.
  if (sqlite3_db_readonly(db->handle(), "main") == 1) {
    return std::unexpected(StorageError::read_only(name));
  }
  if (auto set = db->busy_timeout(kBusyTimeoutMs); !set) {
    return std::unexpected(StorageError::open(name, set.error().text, set.error().code));
  }
  warn_if_readable_by_others(name, *db);
  return migrate(std::move(*db), std::nullopt);
}

Storage::Result<std::shared_ptr<Storage>> Storage::open_in_memory(std::uint64_t body_limit) {
  tune_library();
  auto db = sqlite::Db::open(":memory:", kOpenFlags);
  if (!db) return std::unexpected(storage_detail::to_error(std::move(db.error())));
  if (auto set = storage_detail::mapped(db->busy_timeout(kBusyTimeoutMs)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // Removing the oldest messages for room would otherwise zero every freed page (Debian builds
  // SQLite with secure deletion on): of no use in the process's own memory, and a tenth of a post's
  // cost once the limit is reached.
  if (auto set = storage_detail::mapped(db->exec("PRAGMA secure_delete = OFF")); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return migrate(std::move(*db), body_limit);
}

// Runs outside any transaction: a step that fails leaves the earlier ones in place,
// and since the version is written last the next opening repeats them harmlessly.
Storage::Result<std::shared_ptr<Storage>> Storage::migrate(
    sqlite::Db db, std::optional<std::uint64_t> body_limit) {
  using storage_detail::mapped;
  if (auto done = mapped(db.exec(kPragmas)); !done) return std::unexpected(std::move(done.error()));
  const std::int64_t version = read_user_version(db);
  for (std::int64_t step = 0; step < kSchemaVersion; ++step) {
    if (version > step) continue;
    if (auto done = mapped(db.exec(kSchemaSteps[step])); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (version < kSchemaVersion) {
    if (auto done = mapped(db.exec("PRAGMA user_version=4")); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return std::make_shared<Storage>(Tag{}, std::move(db), body_limit);
}

}  // namespace vl::server
