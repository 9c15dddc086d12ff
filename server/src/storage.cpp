// Opening, schema migration, errors and the token text.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <utility>

#include "storage_internal.hpp"
#include "vl/runtime/links.hpp"
#include "vl/runtime/log.hpp"

namespace vl::server {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// A file is opened on the path with every link resolved: a link found there now was made after
// the resolve, and SQLite would create its target with the umask's mode.
constexpr int kFileOpenFlags = kOpenFlags | SQLITE_OPEN_NOFOLLOW;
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

// A file that exists but whose version cannot be read is no new database: the failure ends the
// opening, so the migration never writes over what the file holds.
storage_detail::Result<std::int64_t> read_user_version(sqlite::Db& db) {
  auto version = storage_detail::first_row(
      db.prepare("PRAGMA user_version"), [](const sqlite::Query& q) { return q.column_int64(0); });
  if (!version) return std::unexpected(std::move(version.error()));
  return version->value_or(0);
}

// What every Hello reads, read once in full at start so that damage there ends the start: every
// column of every ban and identity from the tables, then from the indexes that the ban check,
// the known-identity query and the discriminator scan search.
constexpr std::string_view kStartReads[] = {
    "SELECT token, last_name, banned_at_ms FROM bans NOT INDEXED",
    "SELECT token FROM bans ORDER BY token",
    "SELECT token, name, discriminator, first_seen_ms, last_seen_ms FROM users NOT INDEXED",
    "SELECT token, name FROM users ORDER BY token, name",
    "SELECT name, discriminator FROM users ORDER BY name, discriminator",
};

// Rust-like debug text of a string: quoted, with quotes, backslashes and controls escaped.
std::string debug_quoted(std::string_view text) {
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

// The file `name` names with every link resolved, its folders' too, so that SQLite may refuse a
// link anywhere in the path. A folder that cannot be resolved is left for SQLite to report.
std::expected<std::string, std::string> resolve_every_link(const std::string& name) {
  auto target = runtime::resolve_links(name);
  if (!target) return std::unexpected(std::move(target.error()));
  std::filesystem::path folder = target->parent_path();
  if (folder.empty()) folder = ".";
  std::string real(PATH_MAX, '\0');
  if (::realpath(folder.c_str(), real.data()) == nullptr) return target->string();
  real.resize(std::char_traits<char>::length(real.c_str()));
  return (std::filesystem::path(real) / target->filename()).string();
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

StorageError StorageError::damaged(std::string path) {
  return {.kind = Kind::Damaged, .path = std::move(path)};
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
    case Kind::Damaged:
      return fmt::format("database is damaged: {}", path);
  }
  return "unknown storage error";
}

std::string StorageError::debug() const {
  switch (kind) {
    case Kind::Open:
      return fmt::format("Open {{ path: {}, source: {} }}", debug_quoted(path), debug_quoted(text));
    case Kind::Sqlite:
      return fmt::format("Sqlite({})", debug_quoted(text));
    case Kind::NotFound:
      return fmt::format("NotFound({})", value);
    case Kind::NotAllowed:
      return "NotAllowed";
    case Kind::BodyTooLarge:
      return fmt::format("BodyTooLarge {{ max: {} }}", value);
    case Kind::BodyEmpty:
      return "BodyEmpty";
    case Kind::DiscriminatorPoolFull:
      return fmt::format("DiscriminatorPoolFull({})", debug_quoted(text));
    case Kind::ChannelPoolFull:
      return "ChannelPoolFull";
    case Kind::ChannelNotFound:
      return fmt::format("ChannelNotFound({})", value);
    case Kind::ChannelNameEmpty:
      return "ChannelNameEmpty";
    case Kind::ReadOnly:
      return fmt::format("ReadOnly {{ path: {} }}", debug_quoted(path));
    case Kind::Damaged:
      return fmt::format("Damaged {{ path: {} }}", debug_quoted(path));
  }
  return "Unknown";
}

// ---- opening

Storage::Storage(Tag, sqlite::Db db, std::string path, std::optional<Limits> limits)
    : db_(std::make_unique<sqlite::Db>(std::move(db))), path_(std::move(path)) {
  if (limits) {
    body_limit_ = limits->body_bytes;
    identity_limit_ = limits->identities;
  }
}

Storage::~Storage() = default;

Storage::Result<std::shared_ptr<Storage>> Storage::open(std::string_view path) {
  tune_library();
  const std::string name(path);
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(
        StorageError::open(name, "path contains a nul character", SQLITE_CANTOPEN));
  }
  // SQLite would create a dangling link's target with the umask's mode: resolve it first. A URI
  // is SQLite's to read, and a link in it is refused.
  std::string file = name;
  if (!name.starts_with("file:")) {
    auto target = resolve_every_link(name);
    if (!target) return std::unexpected(StorageError::open(name, target.error(), SQLITE_CANTOPEN));
    file = std::move(*target);
  }
  create_private(file);
  auto db = sqlite::Db::open(file.c_str(), kFileOpenFlags);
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
  return migrate(std::move(*db), name, std::nullopt);
}

Storage::Result<std::shared_ptr<Storage>> Storage::open_in_memory(std::uint64_t body_limit,
                                                                  std::size_t identity_limit) {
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
  return migrate(std::move(*db),
                 ":memory:", Limits{.body_bytes = body_limit, .identities = identity_limit});
}

// Runs outside any transaction: a step that fails leaves the earlier ones in place,
// and since the version is written last the next opening repeats them harmlessly.
Storage::Result<std::shared_ptr<Storage>> Storage::migrate(sqlite::Db db, std::string path,
                                                           std::optional<Limits> limits) {
  using storage_detail::mapped;
  auto storage = std::make_shared<Storage>(Tag{}, std::move(db), std::move(path), limits);
  sqlite::Db& conn = *storage->db_;
  auto failed = [&](StorageError error) {
    return std::unexpected(storage->at_start(std::move(error)));
  };
  if (auto done = mapped(conn.exec(kPragmas)); !done) return failed(std::move(done.error()));
  const auto version = read_user_version(conn);
  if (!version) return failed(std::move(version.error()));
  for (std::int64_t step = 0; step < kSchemaVersion; ++step) {
    if (*version > step) continue;
    if (auto done = mapped(conn.exec(kSchemaSteps[step])); !done) {
      return failed(std::move(done.error()));
    }
  }
  if (*version < kSchemaVersion) {
    if (auto done = mapped(conn.exec("PRAGMA user_version=4")); !done) {
      return failed(std::move(done.error()));
    }
  }
  return storage;
}

StorageError Storage::at_start(StorageError error) const {
  if (error.kind != StorageError::Kind::Sqlite) return error;
  switch (error.code & 0xff) {
    case SQLITE_CORRUPT:
      return StorageError::damaged(path_);
    // A file SQLite opened for writing that still cannot be written, such as one in a
    // directory where its -wal and -shm files cannot be made.
    case SQLITE_READONLY:
      return StorageError::read_only(path_);
    default:
      return error;
  }
}

// SQLite finds damaged pages only when it reads them. Checking the whole file (quick_check) takes
// 2.5 to 3 s on 1 GiB of chat, too long for every start (storage_start_bench); what the start
// reads is read here in full, about 1.2 s there, and damage elsewhere is met by the request that
// reads it.
Storage::Result<StartData> Storage::start(std::span<const ChannelSeed> seeds) {
  using storage_detail::each_row;
  auto failed = [this](StorageError error) { return std::unexpected(at_start(std::move(error))); };
  if (auto seeded = seed_channels(seeds); !seeded) return failed(std::move(seeded.error()));
  StartData data;
  auto channels = list_channels();
  if (!channels) return failed(std::move(channels.error()));
  data.channels = std::move(*channels);
  auto max = max_author_id();
  if (!max) return failed(std::move(max.error()));
  data.max_author_id = *max;
  std::lock_guard lock(mutex_);
  for (const std::string_view sql : kStartReads) {
    if (auto read = each_row(db_->prepare(sql), [](const sqlite::Query&) {}); !read) {
      return failed(std::move(read.error()));
    }
  }
  return data;
}

}  // namespace vl::server
