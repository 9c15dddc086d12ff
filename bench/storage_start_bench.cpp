// What checking a database for damage costs at start, on 1 GiB of chat with a warm page cache:
// SQLite's whole-file check (PRAGMA quick_check) against the server's own start, which reads the
// channels, the largest author id and every ban in full. The whole-file check would run at
// every start only if it stayed under 2 s; the file is built once per run in a temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <vl/server/storage.hpp>
#include <vl/testing/temp_dir.hpp>

namespace {

using vl::server::ChannelSeed;
using vl::server::Storage;

constexpr std::int64_t kTargetBytes = std::int64_t{1} << 30;
constexpr int kBatchRows = 500'000;

struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~Raw() { sqlite3_close_v2(db); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "setup: %s\n", err != nullptr ? err : "?");
      std::abort();
    }
  }
  std::int64_t value(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      v = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return v;
  }
};

const std::vector<ChannelSeed> kSeeds = {{"general", vl::protocol::ChannelKind::Voice, 0},
                                         {"chat", vl::protocol::ChannelKind::Threaded, 1}};

// A server's file grown to 1 GiB of ordinary chat: bodies of 20 to 400 bytes, one reply in ten,
// 500 authors over 8 channels, a few bans. Written without a journal, batch by batch, then
// handed back in WAL mode as the server keeps it.
struct ChatFile {
  vl::test::TempDir dir{"vl-storage-start"};
  std::string path = dir.file("chat.db");
  std::int64_t bytes = 0;
  std::int64_t rows = 0;

  ChatFile() {
    {
      auto storage = Storage::open(path);
      if (!storage || !(*storage)->start(kSeeds)) std::abort();
    }
    Raw raw(path);
    raw.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF");
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO bans SELECT printf('%032x', i), 'user' || i, 1700000000000 + i FROM n");
    const std::int64_t page = raw.value("PRAGMA page_size");
    while (raw.value("PRAGMA page_count") * page < kTargetBytes) {
      raw.exec("BEGIN");
      raw.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000) "
          "INSERT INTO messages (channel_id, parent_id, user_id, user_name, body, created_at) "
          "SELECT i % 8, CASE WHEN i % 10 = 0 THEN i - 1 END, i % 500, 'user' || (i % 500), "
          "substr(printf('%.400c', 'x'), 1, 20 + (i * 7919) % 381), 1700000000000 + i FROM n");
      raw.exec("COMMIT");
      rows += kBatchRows;
    }
    raw.exec("PRAGMA journal_mode = WAL");
    bytes = raw.value("PRAGMA page_count") * page;
  }
};

ChatFile& chat_file() {
  static ChatFile file;
  return file;
}

void describe(benchmark::State& state, const ChatFile& file) {
  state.counters["file_gib"] = static_cast<double>(file.bytes) / static_cast<double>(kTargetBytes);
  state.counters["messages"] = static_cast<double>(file.rows);
}

void BM_QuickCheck(benchmark::State& state) {
  auto& file = chat_file();
  for (auto _ : state) {
    Raw raw(file.path);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw.db, "PRAGMA quick_check", -1, &stmt, nullptr);
    const bool sound =
        sqlite3_step(stmt) == SQLITE_ROW &&
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) == "ok";
    sqlite3_finalize(stmt);
    if (!sound) state.SkipWithError("quick_check did not say ok");
  }
  describe(state, file);
}

// What the server's start does: open (with migration) and read what it starts from.
void BM_ServerStart(benchmark::State& state) {
  auto& file = chat_file();
  for (auto _ : state) {
    auto storage = Storage::open(file.path);
    if (!storage || !(*storage)->start(kSeeds)) state.SkipWithError("start failed");
  }
  describe(state, file);
}

// The first run warms the page cache; the repetitions after it are the figures.
BENCHMARK(BM_QuickCheck)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(4);
BENCHMARK(BM_ServerStart)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(4);

}  // namespace

BENCHMARK_MAIN();
