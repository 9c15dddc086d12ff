/*
 * Wraps SQLite so that its handles are released by scope and its failures come back as Error
 * values. Db owns a connection and the cache of its statements; Query steps through one statement,
 * which is either its own or borrowed from that cache. A caller binds, steps and reads columns,
 * and a failed bind is held back until the step. When a borrowed Query ends, its entry becomes
 * free again, so a cached Query has to end before its Db closes.
 */
#include <utility>
#include <vl/server/sqlite.hpp>

namespace vl::server::sqlite {
namespace {

Error error_of(sqlite3* db, int rc) {
  // The connection's text describes its most recent failure; a bind failure, for one,
  // does not set it, so fall back on the code's own text.
  const char* text =
      db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{rc, text != nullptr ? text : "unknown error"};
}

std::expected<sqlite3_stmt*, Error> prepare_raw(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no closing nul; with no tail pointer, SQL after the
  // first statement is ignored.
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db, rc));
  }
  // SQLite accepts blank or comment-only SQL and gives no statement; that is an error here, so a
  // new Query has one to step.
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return stmt;
}

}  // namespace

// ---- Query

Query::Query(sqlite3* db, sqlite3_stmt* stmt, bool* in_use)
    : db_(db), stmt_(stmt), in_use_(in_use) {}

Query::~Query() {
  release();
}

Query::Query(Query&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      bind_rc_(std::exchange(other.bind_rc_, SQLITE_OK)) {}

Query& Query::operator=(Query&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
    bind_rc_ = std::exchange(other.bind_rc_, SQLITE_OK);
  }
  return *this;
}

void Query::release() noexcept {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // A SELECT left before its last row would otherwise keep its read transaction open, and the
    // next user's binds would fail.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

Error Query::error(int rc) const {
  return error_of(db_, rc);
}

// The first failed bind is kept and later ones do nothing, which lets calls be chained; step()
// reports it. Indexes start at 1.
Query& Query::bind(int index, std::int64_t value) {
  if (bind_rc_ == SQLITE_OK) bind_rc_ = sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Query& Query::bind(int index, std::string_view text) {
  // SQLITE_STATIC: the text outlives the step, and the binding is cleared on release.
  if (bind_rc_ == SQLITE_OK) {
    // A null pointer would bind SQL NULL; an empty text is still a text.
    const char* data = text.data() != nullptr ? text.data() : "";
    bind_rc_ = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  return *this;
}

Query& Query::bind(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

Query& Query::bind_null(int index) {
  if (bind_rc_ == SQLITE_OK) bind_rc_ = sqlite3_bind_null(stmt_, index);
  return *this;
}

// True means a row is ready for the column calls, false that the statement has finished. A failed
// bind is returned before anything runs.
std::expected<bool, Error> Query::step() {
  if (bind_rc_ != SQLITE_OK) return std::unexpected(error(bind_rc_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

std::expected<void, Error> Query::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Query::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
}

std::int64_t Query::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

// Needed where NULL matters, as column_int64 reads it as 0.
std::optional<std::int64_t> Query::column_optional(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::string Query::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);  // after column_text, as SQLite asks
  // NULL and empty text both give an empty string; using the size keeps nul characters inside the
  // text.
  if (text == nullptr || size <= 0) return {};
  return std::string(text, static_cast<std::size_t>(size));
}

// ---- StatementCache

StatementCache::~StatementCache() {
  for (auto& entry : entries_) sqlite3_finalize(entry.stmt);
}

// Entries hold a view of the SQL, so the text must outlive the cache, as a literal does. An equal
// address is taken as the same text.
StatementCache::Entry* StatementCache::find(std::string_view sql) {
  for (auto& entry : entries_) {
    if (entry.stmt != nullptr && (entry.sql.data() == sql.data() || entry.sql == sql)) {
      return &entry;
    }
  }
  return nullptr;
}

// An empty slot is preferred, else the idle entry used longest ago: with last uses 4 (busy), 9 and
// 7, the 7 goes. Null means that every slot is busy.
StatementCache::Entry* StatementCache::victim() {
  Entry* oldest = nullptr;
  for (auto& entry : entries_) {
    if (entry.in_use) continue;
    if (entry.stmt == nullptr) return &entry;
    if (oldest == nullptr || entry.last_use < oldest->last_use) oldest = &entry;
  }
  return oldest;
}

std::expected<Query, Error> StatementCache::get(std::string_view sql) {
  Entry* entry = find(sql);
  if (entry != nullptr && entry->in_use) entry = nullptr;  // nested use: fall back below
  if (entry == nullptr) {
    // SQL that is cached but busy takes no slot, so one text does not fill two entries.
    Entry* slot = find(sql) == nullptr ? victim() : nullptr;
    auto stmt = prepare_raw(db_, sql, slot != nullptr ? SQLITE_PREPARE_PERSISTENT : 0);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (slot == nullptr) return Query(db_, *stmt, nullptr);  // every entry busy: one-shot
    // The old statement goes after the new one has compiled, so a failed prepare leaves the cache
    // as it was.
    sqlite3_finalize(slot->stmt);
    *slot = Entry{sql, *stmt, 0, false};
    entry = slot;
  }
  entry->last_use = ++clock_;
  entry->in_use = true;
  return Query(db_, entry->stmt, &entry->in_use);
}

// ---- Db

Db::Db(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>(db)) {}

std::expected<Db, Error> Db::open(const char* name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Even a failed open can give a handle; it holds the error text and still has to be closed.
    Error err = db != nullptr ? Error{rc, sqlite3_errmsg(db)} : Error{rc, sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  return Db(db);
}

// The cache moves by pointer, so entries keep their addresses and the in_use_ pointers of live
// queries stay valid.
Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Db::~Db() {
  close();
}

void Db::close() noexcept {
  cache_.reset();  // statements first, or the close would leave a zombie connection
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::expected<void, Error> Db::busy_timeout(int ms) {
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

// Unlike prepare, this runs a text with several statements, as the schema steps need; outside a
// transaction, those before a failing one stay done.
std::expected<void, Error> Db::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error err{rc, message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(std::move(err));
}

std::expected<Query, Error> Db::prepare(std::string_view sql) {
  auto stmt = prepare_raw(db_, sql, 0);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return Query(db_, *stmt, nullptr);
}

std::expected<Query, Error> Db::cached(std::string_view sql) {
  return cache_->get(sql);
}

std::int64_t Db::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Db::changes() const {
  return sqlite3_changes64(db_);
}

// False while a transaction is open.
bool Db::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

}  // namespace vl::server::sqlite
