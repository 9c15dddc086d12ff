// The SQLite layer under the chat storage: the statement cache, resets after use and
// text binding.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vl/server/sqlite.hpp>

#include "support/storage_db.hpp"

namespace vl::server::sqlite {
namespace {

// CREATE makes a missing file but not a missing directory, which the last test relies on.
constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

Db open_db(const std::string& name) {
  auto db = Db::open(name.c_str(), kFlags);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// Expects a row and reads its first column. The statement is released on return, so the next call
// with the same text can use the cached one again.
std::int64_t single_int(Db& db, std::string_view sql) {
  auto q = db.cached(sql);
  EXPECT_TRUE(q.has_value());
  auto row = q->step();
  EXPECT_TRUE(row.has_value() && *row);
  return q->column_int64(0);
}

TEST(SqliteCache, MoreStatementsThanEntriesStayCorrect) {
  // Each text returns its own index, so a cache that hands out the wrong statement shows up as a
  // wrong number.
  static constexpr std::array<std::string_view, 20> kTexts = {
      "SELECT 0",  "SELECT 1",  "SELECT 2",  "SELECT 3",  "SELECT 4",  "SELECT 5",  "SELECT 6",
      "SELECT 7",  "SELECT 8",  "SELECT 9",  "SELECT 10", "SELECT 11", "SELECT 12", "SELECT 13",
      "SELECT 14", "SELECT 15", "SELECT 16", "SELECT 17", "SELECT 18", "SELECT 19"};
  // Without more texts than entries nothing would be evicted and the test would prove nothing.
  static_assert(kTexts.size() > kStatementCacheSize);
  Db db = open_db(":memory:");
  // Later rounds ask again for texts that were evicted before and have to be prepared anew.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
      EXPECT_EQ(single_int(db, kTexts[i]), static_cast<std::int64_t>(i));
      EXPECT_EQ(single_int(db, kTexts[0]), 0);  // kept warm while others are evicted
    }
  }
}

TEST(SqliteCache, NestedUseOfOneStatementGetsItsOwnCopy) {
  // Yields 1 up to ?1, one row per step, so a statement can be held halfway through.
  static constexpr std::string_view kSeries =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "SELECT i FROM n";
  Db db = open_db(":memory:");
  auto outer = db.cached(kSeries);
  ASSERT_TRUE(outer.has_value());
  ASSERT_EQ(outer->bind(1, std::int64_t{3}).step(), true);
  {
    // The outer query stands on its first row. Sharing its statement would move it on or replace
    // its binding of 3 by 10.
    auto inner = db.cached(kSeries);
    ASSERT_TRUE(inner.has_value());
    ASSERT_EQ(inner->bind(1, std::int64_t{10}).step(), true);
    ASSERT_EQ(inner->step(), true);
    EXPECT_EQ(inner->column_int64(0), 2);
  }
  ASSERT_EQ(outer->step(), true);
  EXPECT_EQ(outer->column_int64(0), 2);
  ASSERT_EQ(outer->step(), true);
  EXPECT_EQ(outer->step(), false);  // the outer binding (3) was not disturbed
}

// A SELECT stepped once and left unreset would pin its read snapshot, so the WAL could
// never be checkpointed.
TEST(SqliteCache, AQueryEndsItsReadWhenReleased) {
  test::TempDir dir;
  const std::string path = dir.file("x.db");
  Db db = open_db(path);
  ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER);"
                      "INSERT INTO t VALUES (1), (2), (3);")
                  .has_value());
  for (int i = 0; i < 2; ++i) {  // first prepare, then the cached statement again
    // Goes out of scope in the middle of the result, and this release has to reset the statement.
    auto q = db.cached("SELECT v FROM t");
    ASSERT_TRUE(q.has_value());
    ASSERT_EQ(q->step(), true);  // one row of three, then dropped
  }
  test::RawDb other(path);
  other.must_exec("INSERT INTO t VALUES (4)");
  // The first column of the answer is the busy flag; a read still open on the first connection
  // would set it to 1.
  EXPECT_EQ(other.value("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 1), "0");  // not busy
}

TEST(SqliteQuery, TextsKeepTheirBytes) {
  Db db = open_db(":memory:");
  ASSERT_TRUE(db.exec("CREATE TABLE t (v TEXT)").has_value());
  const std::string with_nul("a\0b", 3);
  for (const std::string_view text :
       {std::string_view(with_nul), std::string_view{}, std::string_view("x'); DROP TABLE t;--")}) {
    auto insert = db.prepare("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, text).run().has_value());
    // last_insert_rowid() belongs to the connection, so it finds the row just written. typeof() is
    // needed to tell empty text from NULL.
    auto read = db.prepare("SELECT v, typeof(v) FROM t WHERE rowid = last_insert_rowid()");
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->step(), true);
    EXPECT_EQ(read->column_text(0), text);
    EXPECT_EQ(read->column_text(1), "text");  // an empty view is '' and never NULL
  }
}

TEST(SqliteQuery, FailuresCarryTheLibraryText) {
  Db db = open_db(":memory:");
  auto q = db.prepare("SELECT ?1");
  ASSERT_TRUE(q.has_value());
  // The statement has one parameter, so index 2 is out of range. bind() can be chained because its
  // failure is kept and reported by step().
  auto row = q->bind(2, std::int64_t{1}).step();
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().code, SQLITE_RANGE);
  EXPECT_EQ(row.error().text, "column index out of range");

  // Bad SQL already fails in prepare(), before there is a query to step.
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "near \"SELEC\": syntax error");

  auto missing = Db::open("/nonexistent-dir/x.db", kFlags);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "unable to open database file");
}

}  // namespace
}  // namespace vl::server::sqlite
