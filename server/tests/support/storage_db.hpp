// Test helpers for the chat storage: the shared temporary directory and a raw SQLite handle
// to look at (or tamper with) a database file behind the storage's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "vl/testing/files.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::server::test {

using vl::test::slurp;
using vl::test::TempDir;

// A second connection to a database file, with no busy wait.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // The result code; test code checks what it expects.
  int exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  void must_exec(const std::string& sql) {
    ASSERT_EQ(exec(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
  }

  // Every value of every row, as text ("NULL" for NULL), columns joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c > 0) row += '|';
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row += text != nullptr ? std::string(text, sqlite3_column_bytes(stmt, c)) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<no row>" : r.front();
  }

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Overwrites the root page of table or index `name` in a database file no connection has open,
// leaving the header and the schema sound: SQLite notices only when it reads that page.
inline void damage_root_page(const std::string& path, const std::string& name) {
  std::int64_t root = 0;
  {
    RawDb raw(path);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw.handle(), "SELECT rootpage FROM sqlite_schema WHERE name = ?1",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) root = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  ASSERT_GT(root, 1) << name;
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char size_bytes[2] = {};
  file.seekg(16);
  file.read(reinterpret_cast<char*>(size_bytes), 2);
  const std::int64_t page_size = size_bytes[0] << 8 | size_bytes[1];
  ASSERT_GE(page_size, 512);
  // 0x5a is no b-tree page type, so the whole page is refused.
  const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
  file.seekp((root - 1) * page_size);
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(file.good());
}

}  // namespace vl::server::test
