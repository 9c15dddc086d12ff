// A thin RAII layer over the SQLite C API (used by the chat storage): one connection, its
// statements and a cache of prepared statements. Every statement text is a constant of the
// caller; values only ever travel as bound parameters.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vl::server::sqlite {

// A failed SQLite call: its result code and the library's text, copied at once
// (the connection's error text is overwritten by the next call).
struct Error {
  int code = SQLITE_ERROR;
  std::string text;
};

class StatementCache;

// One statement in use. Cached statements are reset and their bindings cleared when
// the Query ends (a stepped, unreset SELECT would keep its read snapshot open);
// uncached ones are finalized.
class Query {
 public:
  Query() = default;
  Query(sqlite3* db, sqlite3_stmt* stmt, bool* in_use);
  ~Query();
  Query(Query&& other) noexcept;
  Query& operator=(Query&& other) noexcept;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Binders record the first failure; step() and run() report it.
  Query& bind(int index, std::int64_t value);
  Query& bind(int index, std::string_view text);  // always with its explicit length
  Query& bind(int index, std::optional<std::int64_t> value);
  Query& bind_null(int index);

  // True when a row is ready, false when the statement is done.
  std::expected<bool, Error> step();
  // Steps to the end (for statements that write).
  std::expected<void, Error> run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  std::int64_t column_int64(int column) const;
  std::optional<std::int64_t> column_optional(int column) const;
  std::string column_text(int column) const;  // may hold NUL bytes

 private:
  void release() noexcept;
  Error error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache entry's flag; null for an uncached statement
  int bind_rc_ = SQLITE_OK;
};

// One open connection. Not thread-safe: the owner serialises every use.
class Db {
 public:
  // Opens `name` with `flags`; on failure the half-open handle is closed.
  static std::expected<Db, Error> open(const char* name, int flags);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  sqlite3* handle() const { return db_; }
  std::expected<void, Error> busy_timeout(int ms);
  // Runs a constant batch of statements.
  std::expected<void, Error> exec(const char* sql);
  // A statement prepared for this call only.
  std::expected<Query, Error> prepare(std::string_view sql);
  // A statement from the cache (prepared on first use, least recently used evicted).
  // The cache keeps a view of `sql`: pass a constant text that lives as long as the Db.
  std::expected<Query, Error> cached(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool autocommit() const;

 private:
  explicit Db(sqlite3* db);
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

inline constexpr std::size_t kStatementCacheSize = 16;

// Prepared statements keyed by their text. Owned by a Db, finalized before it closes.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  std::expected<Query, Error> get(std::string_view sql);

 private:
  struct Entry {
    std::string_view sql;  // points to the caller's constant text
    sqlite3_stmt* stmt = nullptr;
    std::uint64_t last_use = 0;
    bool in_use = false;
  };
  Entry* find(std::string_view sql);
  Entry* victim();

  sqlite3* db_;
  std::array<Entry, kStatementCacheSize> entries_{};
  std::uint64_t clock_ = 0;
};

}  // namespace vl::server::sqlite
