#include "vl/telemetry/worker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>

#include "support/fixtures.hpp"
#include "vl/runtime/log.hpp"
#include "vl/telemetry/client.hpp"

namespace vl::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FakeSink;
using testing::log_event;
using testing::LoopThread;
using testing::TempDir;

class Worker : public ::testing::Test {
 protected:
  TelemetryConfig config(std::chrono::milliseconds interval, std::size_t batch) const {
    TelemetryConfig c;
    c.project = "p";
    c.queue_path = dir.file("q.jsonl");
    c.flush_interval = interval;
    c.batch_size = batch;
    return c;
  }
  void shutdown(const TelemetryClient& client) {
    auto done = asio::co_spawn(loop.io(), client.shutdown(), asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  }
  static std::vector<std::string> stamps(const std::vector<Event>& batch) {
    std::vector<std::string> out;
    for (const auto& e : batch) out.push_back(e.ts);
    return out;
  }

  TempDir dir;
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  LoopThread loop;  // declared last: stops before the sink and the directory go
};

TEST_F(Worker, BatchBySizeThenShutdownDeliversTheRest) {
  auto client = TelemetryClient::with_sink(loop.executor(), config(10s, 5), sink);
  for (int i = 0; i < 7; ++i) client.send(log_event(std::to_string(i)));
  ASSERT_TRUE(sink->wait_until([](const auto& b) { return b.size() == 1; }));
  EXPECT_EQ(stamps(sink->batches()[0]), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  shutdown(client);
  const auto batches = sink->batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(stamps(batches[1]), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(batches[1][0].source, "p");
}

TEST_F(Worker, TimerFlushesASingleEvent) {
  auto client = TelemetryClient::with_sink(loop.executor(), config(100ms, 5), sink);
  client.send(log_event("a"));
  ASSERT_TRUE(sink->wait_until([](const auto& b) { return b.size() == 1; }));
  EXPECT_EQ(stamps(sink->batches()[0]), (std::vector<std::string>{"a"}));
}

TEST_F(Worker, LastHandleDroppedMakesTheFinalFlush) {
  {
    auto client = TelemetryClient::with_sink(loop.executor(), config(10s, 5), sink);
    client.send(log_event("a"));
  }
  ASSERT_TRUE(sink->wait_until([](const auto& b) { return b.size() == 1; }));
}

TEST_F(Worker, FailedBatchWaitsInTheQueueFileAndGoesFirst) {
  log::Capture capture;
  sink->fail_with(SinkError::of_status(503, "busy"));
  auto client = TelemetryClient::with_sink(loop.executor(), config(10s, 2), sink);
  client.send(log_event("A"));
  client.send(log_event("B"));
  const std::string path = dir.file("q.jsonl");
  ASSERT_TRUE(
      testing::eventually([&] { return testing::lines(testing::slurp(path)).size() == 2; }));
  EXPECT_EQ(testing::slurp(path), R"({"ts":"A","kind":"log","source":"p"})"
                                  "\n"
                                  R"({"ts":"B","kind":"log","source":"p"})"
                                  "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  sink->fail_with(std::nullopt);
  client.send(log_event("C"));
  client.send(log_event("D"));
  ASSERT_TRUE(sink->wait_until([](const auto& b) { return b.size() == 2; }));
  EXPECT_EQ(stamps(sink->batches()[1]), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_TRUE(testing::eventually([&] { return !testing::exists(path); }));
  shutdown(client);
  bool flushed = false;
  for (const auto& r : capture.records())
    if (r.message == "telemetry: flushed")
      flushed = r.field("count") == "4" && r.level == log::Level::Debug;
  EXPECT_TRUE(flushed);
  // debug is off: the sink's failure itself is not logged
  EXPECT_FALSE(capture.contains(log::Level::Warn, kWorkerTarget,
                                "telemetry: flush failed; persisting to queue"));
}

TEST_F(Worker, WarningsDependOnDebug) {
  enum class Queue { Usable, UnderAFile, ADirectory };
  struct Case {
    bool debug;
    Queue queue;
    bool want_drain_warning;
    bool want_flush_warning;
    bool want_persist_warning;
  };
  const Case cases[] = {
      {false, Queue::Usable, false, false, false},
      {true, Queue::Usable, false, true, false},
      {false, Queue::UnderAFile, false, false, true},
      // A queue file that cannot be read back: the drain fails, then the persist.
      {true, Queue::ADirectory, true, true, true},
      {false, Queue::ADirectory, false, false, true},
  };
  testing::write_file(dir.file("plain"), "");
  std::filesystem::create_directories(dir.file("a-directory"));
  for (const auto& c : cases) {
    log::Capture capture;
    auto failing = std::make_shared<FakeSink>();
    failing->fail_with(SinkError::of_status(503, "busy"));
    auto cfg = config(10s, 1);
    cfg.debug = c.debug;
    if (c.queue == Queue::UnderAFile) cfg.queue_path = dir.file("plain/q.jsonl");
    if (c.queue == Queue::ADirectory) cfg.queue_path = dir.file("a-directory");
    auto client = TelemetryClient::with_sink(loop.executor(), cfg, failing);
    client.send(log_event("x"));
    shutdown(client);
    bool drain_warning = false;
    bool flush_warning = false;
    bool persist_warning = false;
    for (const auto& r : capture.records()) {
      if (r.level != log::Level::Warn || r.target != kWorkerTarget) continue;
      if (r.message == "telemetry: drain queue") {
        drain_warning = true;
        EXPECT_FALSE(r.field("err").empty());
      }
      if (r.message == "telemetry: flush failed; persisting to queue") {
        flush_warning = true;
        EXPECT_EQ(r.field("err"), "ingest endpoint returned 503: busy");
      }
      if (r.message == "telemetry: persist to queue failed") {
        persist_warning = true;
        EXPECT_FALSE(r.field("err").empty());
      }
    }
    const auto label = ::testing::Message() << c.debug << static_cast<int>(c.queue);
    EXPECT_EQ(drain_warning, c.want_drain_warning) << label;
    EXPECT_EQ(flush_warning, c.want_flush_warning) << label;
    EXPECT_EQ(persist_warning, c.want_persist_warning) << label;
    if (c.queue == Queue::Usable) {
      std::error_code ignored;
      std::filesystem::remove(cfg.queue_path, ignored);
    }
  }
}

TEST_F(Worker, PendingIsBoundedByMaxPending) {
  log::Capture capture;
  auto client = TelemetryClient::with_sink(loop.executor(), config(10s, 20000), sink);
  for (int i = 0; i < 10005; ++i) client.send(log_event(std::to_string(i)));
  shutdown(client);
  const auto batches = sink->batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 10000u);
  EXPECT_EQ(batches[0].front().ts, "5");
  EXPECT_EQ(batches[0].back().ts, "10004");
  std::size_t dropped = 0;
  for (const auto& r : capture.records())
    dropped += r.level == log::Level::Trace &&
               r.message == "telemetry: dropped oldest event (max_pending reached)";
  EXPECT_EQ(dropped, 5u);
}

TEST_F(Worker, SlowDeliveryKeepsEventsInOrder) {
  sink->delay(300ms);
  auto client = TelemetryClient::with_sink(loop.executor(), config(50ms, 3), sink);
  for (int i = 0; i < 10; ++i) client.send(log_event(std::to_string(i)));
  shutdown(client);
  std::vector<std::string> all;
  for (const auto& b : sink->batches())
    for (const auto& e : b) all.push_back(e.ts);
  EXPECT_EQ(all, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST(QueueFile, PersistKeepsAtMostMaxLines) {
  TempDir dir;
  const std::string path = dir.file("q.jsonl");
  std::vector<Event> first;
  for (int i = 0; i < 8; ++i) first.push_back(log_event("old" + std::to_string(i)));
  ASSERT_TRUE(persist_queue_file(path, first, 10));
  std::vector<Event> second;
  for (int i = 0; i < 4; ++i) second.push_back(log_event("new" + std::to_string(i)));
  ASSERT_TRUE(persist_queue_file(path, second, 10));
  auto events = drain_queue_file(path);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 10u);
  EXPECT_EQ(events->front().ts, "old2");
  EXPECT_EQ(events->back().ts, "new3");

  std::vector<Event> huge;
  for (int i = 0; i < 15; ++i) huge.push_back(log_event(std::to_string(i)));
  ASSERT_TRUE(persist_queue_file(path, huge, 10));
  EXPECT_EQ(testing::lines(testing::slurp(path)).size(), 10u);
  EXPECT_EQ(drain_queue_file(path)->front().ts, "5");
}

TEST(QueueFile, CutLastLineDoesNotSwallowTheNextEvent) {
  TempDir dir;
  const std::string path = dir.file("q.jsonl");
  testing::write_file(path, "{\"ts\":\"1\",\"kind\":\"log\"}\n{\"ts\":\"2\",\"ki");
  ASSERT_TRUE(persist_queue_file(path, {log_event("3")}, 10));
  auto events = drain_queue_file(path);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->back().ts, "3");
}

TEST(QueueFile, Drain) {
  TempDir dir;
  const std::string path = dir.file("q.jsonl");
  auto missing = drain_queue_file(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  testing::write_file(path, "not json\n{\"ts\":\"t\",\"kind\":\"Log\"}\n\xff\xfe\n");
  auto bad = drain_queue_file(path);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->empty());
  EXPECT_TRUE(testing::exists(path));  // nothing readable: the file stays

  testing::write_file(
      path,
      "{\"ts\":\"1\",\"kind\":\"log\"}\r\n\r\n  {\"ts\":\"2\",\"kind\":\"log\"}\n"
      "{\"ts\":\"bad\xff\",\"kind\":\"log\"}\n{\"ts\":\"3\",\"kind\":\"log\",\"data\":null}\n"
      "{\"ts\":\"4\",\"kind\":\"log\"}");
  auto good = drain_queue_file(path);
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 3u);
  EXPECT_EQ((*good)[2].ts, "4");
  EXPECT_FALSE(testing::exists(path));

  ::mkdir(dir.file("d").c_str(), 0700);
  EXPECT_FALSE(drain_queue_file(dir.file("d")).has_value());  // a directory cannot be read
}

}  // namespace
}  // namespace vl::telemetry
