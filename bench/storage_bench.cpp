// Chat storage costs that block the server loop: posting, history pages (newest and
// deep), and a discriminator assignment for a crowded name. Baseline in the same run:
// the deep page with the single-statement form "(?2 IS NULL OR id < ?2)".
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vl/server/storage.hpp>
#include <vl/testing/temp_dir.hpp>

namespace {

using vl::server::Storage;

constexpr std::uint64_t kMaxBody = 4096;
constexpr int kChannelMessages = 500'000;
constexpr int kDeepRows = 400'000;  // newer messages above the deep page
constexpr int kTakenNames = 9000;

vl::test::TempDir& temp_dir() {
  static vl::test::TempDir dir("vl-storage-bench");
  return dir;
}

struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~Raw() { sqlite3_close_v2(db); }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "setup: %s\n", err != nullptr ? err : "?");
      std::abort();
    }
  }
};

std::shared_ptr<Storage> must(vl::server::Storage::Result<std::shared_ptr<Storage>> s) {
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::abort();
  }
  return *s;
}

// One file with 500k messages in channel 1, written once in a single transaction.
struct BigChannel {
  std::string path = temp_dir().file("big.db");
  std::shared_ptr<Storage> storage = must(Storage::open(path));
  std::uint64_t deep_before = 0;

  BigChannel() {
    Raw raw(path);
    raw.exec("BEGIN");
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000) "
        "INSERT INTO messages (channel_id, parent_id, user_id, user_name, body, created_at) "
        "SELECT 1, NULL, i % 50, 'user', 'a message of ordinary length, some forty bytes', "
        "1700000000000 + i FROM n");
    raw.exec("COMMIT");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");  // as a long-running server would have it
    deep_before = static_cast<std::uint64_t>(kChannelMessages - kDeepRows + 1);
  }
};

BigChannel& big_channel() {
  static BigChannel big;
  return big;
}

void BM_PostInMemory(benchmark::State& state) {
  auto storage = must(Storage::open_in_memory());
  std::uint64_t now = 1700000000000;
  for (auto _ : state) {
    auto m =
        storage->post_message(1, std::nullopt, 5, "ann", "hello, is anyone here?", kMaxBody, ++now);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_PostInMemory);

// 4096-byte posts to an in-memory storage whose bodies fill its limit, so that every post first
// removes the oldest message; arg 0 is the baseline without a limit.
void BM_Post4KiBInMemory(benchmark::State& state) {
  const bool at_limit = state.range(0) != 0;
  constexpr std::uint64_t kLimit = std::uint64_t{8} << 20;
  auto storage =
      must(at_limit ? Storage::open_in_memory(kLimit) : Storage::open_in_memory(~std::uint64_t{0}));
  const std::string body(kMaxBody, 'x');
  std::uint64_t now = 1700000000000;
  for (std::uint64_t i = 0; i < kLimit / kMaxBody; ++i) {
    (void)storage->post_message(1, std::nullopt, 5, "ann", body, kMaxBody, ++now);
  }
  for (auto _ : state) {
    auto m = storage->post_message(1, std::nullopt, 5, "ann", body, kMaxBody, ++now);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Post4KiBInMemory)
    ->ArgName("at_limit")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20000)
    ->Repetitions(5);

void BM_PostOnWalFile(benchmark::State& state) {
  auto storage = must(Storage::open(temp_dir().file("post.db")));
  std::uint64_t now = 1700000000000;
  for (auto _ : state) {
    auto m =
        storage->post_message(1, std::nullopt, 5, "ann", "hello, is anyone here?", kMaxBody, ++now);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_PostOnWalFile);

void BM_NewestPage50(benchmark::State& state) {
  auto& big = big_channel();
  for (auto _ : state) {
    auto page = big.storage->history(1, std::nullopt, 50);
    if (!page || page->messages.size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_NewestPage50);

void BM_DeepPage50(benchmark::State& state) {
  auto& big = big_channel();
  for (auto _ : state) {
    auto page = big.storage->history(1, big.deep_before, 50);
    if (!page || page->messages.size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DeepPage50);

// Baseline: the same deep page through the single statement with "(?2 IS NULL OR id < ?2)".
void BM_DeepPage50SingleStatement(benchmark::State& state) {
  auto& big = big_channel();
  Raw raw(big.path);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw.db,
                     "SELECT id, channel_id, parent_id, user_id, user_name, body,\n"
                     "created_at, edited_at, deleted_at\n"
                     "FROM messages\n"
                     "WHERE channel_id = ?1 AND (?2 IS NULL OR id < ?2)\n"
                     "ORDER BY id DESC\n"
                     "LIMIT ?3",
                     -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_bind_int64(stmt, 1, 1);
    sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(big.deep_before));
    sqlite3_bind_int64(stmt, 3, 51);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 5));
      ++rows;
    }
    sqlite3_reset(stmt);
    if (rows != 51) state.SkipWithError("short page");
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_DeepPage50SingleStatement)->Unit(benchmark::kMicrosecond);

// A new file whose name "guest" has the numbers 1..9000 taken.
struct CrowdedName {
  static inline int files = 0;
  std::string path = temp_dir().file(("users" + std::to_string(++files) + ".db").c_str());
  std::shared_ptr<Storage> storage = must(Storage::open(path));
  CrowdedName() {
    Raw raw(path);
    raw.exec("BEGIN");
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000) "
        "INSERT INTO users SELECT printf('%032x', i), 'guest', i, 0, 0 FROM n");
    raw.exec("COMMIT");
  }
};

// A new token under that name: the known-identity miss, the scan of the taken numbers and
// the insert. Each pass adds one number, so a fixed 500 passes see 9000 to 9499 taken
// (the pool would be full after 999); no other connection writes in between, which would
// throw away the storage's page cache.
void BM_Discriminator9000Taken(benchmark::State& state) {
  CrowdedName crowded;  // fresh for every run, so repetitions agree
  std::array<std::uint8_t, 16> token{0xfe, 0xed};
  std::uint16_t expected = kTakenNames;
  for (auto _ : state) {
    ++token[15];
    if (token[15] == 0) ++token[14];
    auto d = crowded.storage->discriminator_for(token, "guest");
    if (!d || *d != ++expected) state.SkipWithError("unexpected discriminator");
  }
}
BENCHMARK(BM_Discriminator9000Taken)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
