/*
 * Runs the telemetry client against a scripted sink and a real queue file, then tests the queue
 * file functions on their own. In the Worker tests events go in through send(), a size limit, a
 * timer or shutdown moves them to the sink, and a failed batch should reach the file or stay in
 * memory until a later attempt. The QueueFile tests plant files, links and other entries, call
 * persist_queue_file() or drain_queue_file(), and check both the result and what is left on disk.
 * Work on the loop thread is awaited with bounded waits rather than fixed sleeps.
 */
#include "vl/telemetry/worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "support/fixtures.hpp"
#include "vl/runtime/log.hpp"
#include "vl/telemetry/client.hpp"

namespace vl::telemetry {
namespace {

using namespace std::chrono_literals;
using test::FakeSink;
using test::log_event;
using test::LoopThread;
using test::TempDir;

class Worker : public ::testing::Test {
 protected:
  // `interval` and `batch` are the two flush triggers; a test makes one of them large so that the
  // other, or shutdown, is what sends.
  TelemetryConfig config(std::chrono::milliseconds interval, std::size_t batch) const {
    TelemetryConfig c;
    c.project = "p";
    c.queue_path = dir.file("q.jsonl");
    c.flush_interval = interval;
    c.batch_size = batch;
    return c;
  }
  // The bounded wait turns a shutdown that hangs into a failure. ASSERT_EQ returns from this
  // helper alone, so the calling test still runs on.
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
  // Ten seconds keeps the timer out of the way: of 7 events, 5 fill a batch and the other 2 wait
  // for shutdown.
  auto client = TelemetryClient::with_sink(loop.executor(), config(10s, 5), sink);
  for (int i = 0; i < 7; ++i) client.send(log_event(std::to_string(i)));
  ASSERT_TRUE(sink->wait_until([](const auto& b) { return b.size() == 1; }));
  EXPECT_EQ(stamps(sink->batches()[0]), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  shutdown(client);
  const auto batches = sink->batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(stamps(batches[1]), (std::vector<std::string>{"5", "6"}));
  // log_event() sets no source, so "p" has to come from the project in the config.
  EXPECT_EQ(batches[1][0].source, "p");
}

TEST_F(Worker, TimerFlushesASingleEvent) {
  // One event cannot fill a batch of 5, so the 100 ms timer has to send it.
  auto client = TelemetryClient::with_sink(loop.executor(), config(100ms, 5), sink);
  client.send(log_event("a"));
  ASSERT_TRUE(sink->wait_until([](const auto& b) { return b.size() == 1; }));
  EXPECT_EQ(stamps(sink->batches()[0]), (std::vector<std::string>{"a"}));
}

TEST_F(Worker, LastHandleDroppedMakesTheFinalFlush) {
  {
    // The handle goes at the closing brace with one event pending and no shutdown call; the sink
    // and loop belong to the fixture and outlive it.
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
  // The sink sees the batch before the worker learns of the failure, so the file has to be polled
  // for.
  ASSERT_TRUE(test::eventually([&] { return test::lines(test::slurp(path)).size() == 2; }));
  EXPECT_EQ(test::slurp(path), R"({"ts":"A","kind":"log","source":"p"})"
                               "\n"
                               R"({"ts":"B","kind":"log","source":"p"})"
                               "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Queued events are meant to be readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  sink->fail_with(std::nullopt);
  client.send(log_event("C"));
  client.send(log_event("D"));
  // The sink records failed attempts too: batch 0 is the refused A and B, batch 1 the retry.
  ASSERT_TRUE(sink->wait_until([](const auto& b) { return b.size() == 2; }));
  // Four events with a batch size of 2: the queued ones are put in front of the new ones and sent
  // together with them.
  EXPECT_EQ(stamps(sink->batches()[1]), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_TRUE(test::eventually([&] { return !test::exists(path); }));
  // The sink records a batch before its answer gets back to the worker, so the log is read after
  // shutdown, when the flush has finished.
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

// Each case sends one event to a failing sink and compares the warnings logged with the table. The
// table expects drain and flush warnings just with debug on, but a failed persist, which leaves
// the event with nowhere to go on disk, in either mode.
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
  // A regular file used as a parent directory: no file can be opened or created at
  // "plain/q.jsonl".
  test::write_file(dir.file("plain"), "");
  std::filesystem::create_directories(dir.file("a-directory"));
  for (const auto& c : cases) {
    log::Capture capture;
    // A sink per case, already failing before the client exists, so the first delivery is refused.
    auto failing = std::make_shared<FakeSink>();
    failing->fail_with(SinkError::of_status(503, "busy"));
    // With a batch size of 1 the single event is enough to start a flush.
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
        // The error text comes from the system and may vary, so it just has to be there; the
        // sink's error below is scripted and can be compared in full.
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
    // Reads like "true2" for debug on with the directory, since a gtest Message prints a bool as a
    // word.
    const auto label = ::testing::Message() << c.debug << static_cast<int>(c.queue);
    EXPECT_EQ(drain_warning, c.want_drain_warning) << label;
    EXPECT_EQ(flush_warning, c.want_flush_warning) << label;
    EXPECT_EQ(persist_warning, c.want_persist_warning) << label;
    // The refused event is now in the shared queue file; left there, it would be drained by the
    // next case that uses the same path.
    if (c.queue == Queue::Usable) {
      std::error_code ignored;
      std::filesystem::remove(cfg.queue_path, ignored);
    }
  }
}

TEST_F(Worker, PendingIsBoundedByMaxPending) {
  log::Capture capture;
  // A batch size of 20000 is above the 10000 events that may be pending, so size cannot trigger a
  // flush and shutdown sends what was kept.
  auto client = TelemetryClient::with_sink(loop.executor(), config(10s, 20000), sink);
  for (int i = 0; i < 10005; ++i) client.send(log_event(std::to_string(i)));
  shutdown(client);
  const auto batches = sink->batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 10000u);
  // 10005 events against a bound of 10000 drop the 5 oldest, "0" to "4", so the batch runs from
  // "5" to "10004".
  EXPECT_EQ(batches[0].front().ts, "5");
  EXPECT_EQ(batches[0].back().ts, "10004");
  std::size_t dropped = 0;
  for (const auto& r : capture.records())
    dropped += r.level == log::Level::Trace &&
               r.message == "telemetry: dropped oldest event (max_pending reached)";
  EXPECT_EQ(dropped, 5u);
}

TEST_F(Worker, SlowDeliveryKeepsEventsInOrder) {
  // Delivery takes 300 ms against a 50 ms timer and batches of 3, so new flushes fall due while
  // one is still under way.
  sink->delay(300ms);
  auto client = TelemetryClient::with_sink(loop.executor(), config(50ms, 3), sink);
  for (int i = 0; i < 10; ++i) client.send(log_event(std::to_string(i)));
  shutdown(client);
  // The batches are joined before comparing: where they split depends on timing, but no event may
  // be lost, repeated or moved.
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
  // 8 old and 4 new lines make 12; the bound of 10 drops "old0" and "old1", so "old2" comes first.
  ASSERT_TRUE(persist_queue_file(path, second, 10));
  auto drained = drain_queue_file(path, 10);
  ASSERT_TRUE(drained);
  const auto& events = drained->events;
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events.front().ts, "old2");
  EXPECT_EQ(events.back().ts, "new3");

  std::vector<Event> huge;
  // A single call with more events than the bound: of 15, the first 5 go and "5" leads.
  for (int i = 0; i < 15; ++i) huge.push_back(log_event(std::to_string(i)));
  ASSERT_TRUE(persist_queue_file(path, huge, 10));
  EXPECT_EQ(test::lines(test::slurp(path)).size(), 10u);
  EXPECT_EQ(drain_queue_file(path, 10)->events.front().ts, "5");
}

TEST(QueueFile, CutLastLineDoesNotSwallowTheNextEvent) {
  TempDir dir;
  const std::string path = dir.file("q.jsonl");
  // The second line breaks off without a newline. Appending straight after it would join event "3"
  // to the broken text and lose both.
  test::write_file(path, "{\"ts\":\"1\",\"kind\":\"log\"}\n{\"ts\":\"2\",\"ki");
  ASSERT_TRUE(persist_queue_file(path, {log_event("3")}, 10));
  auto drained = drain_queue_file(path, 10);
  ASSERT_TRUE(drained);
  // Events "1" and "3" remain; the broken line yields none.
  ASSERT_EQ(drained->events.size(), 2u);
  EXPECT_EQ(drained->events.back().ts, "3");
}

TEST(QueueFile, Drain) {
  TempDir dir;
  const std::string path = dir.file("q.jsonl");
  // No file yet is an empty queue, not an error.
  auto missing = drain_queue_file(path, 10);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->events.empty());

  // Three lines that give no event: plain text, a kind spelled "Log" instead of "log", and bytes
  // that are not UTF-8.
  test::write_file(path, "not json\n{\"ts\":\"t\",\"kind\":\"Log\"}\n\xff\xfe\n");
  auto bad = drain_queue_file(path, 10);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->events.empty());
  EXPECT_TRUE(test::exists(path));  // nothing readable: the file stays

  // Mixes a CRLF ending, a blank line, leading spaces, a bad byte, a null "data" and a last line
  // without a newline. Five lines carry a stamp and three events are expected, so a rejected line
  // must not stop the ones after it.
  test::write_file(
      path,
      "{\"ts\":\"1\",\"kind\":\"log\"}\r\n\r\n  {\"ts\":\"2\",\"kind\":\"log\"}\n"
      "{\"ts\":\"bad\xff\",\"kind\":\"log\"}\n{\"ts\":\"3\",\"kind\":\"log\",\"data\":null}\n"
      "{\"ts\":\"4\",\"kind\":\"log\"}");
  auto good = drain_queue_file(path, 10);
  ASSERT_TRUE(good);
  ASSERT_EQ(good->events.size(), 3u);
  EXPECT_EQ(good->events[2].ts, "4");
  // Once events have been read the file is gone, unlike in the unreadable case above.
  EXPECT_FALSE(test::exists(path));

  ::mkdir(dir.file("d").c_str(), 0700);
  EXPECT_FALSE(drain_queue_file(dir.file("d"), 10).has_value());  // a directory cannot be read
}

// `count` queue lines whose stamps are their numbers from 0.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += R"({"ts":")" + std::to_string(i) +
            R"(","kind":"log"})"
            "\n";
  return text;
}

// symlink_status() does not follow links, so a link shows as a link, whatever it points to.
std::filesystem::file_type entry_type(const std::string& path) {
  return std::filesystem::symlink_status(path).type();
}

// Runs `fn` on a thread of its own, so an operation that blocks fails the test instead of
// hanging it; nullopt when `fn` has not returned in time.
template <class F>
std::optional<std::invoke_result_t<F>> within_bound(F fn) {
  // Shared with the thread, so the task outlives this call if the wait times out. `fn` must own
  // what it uses for the same reason.
  auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(20s) != std::future_status::ready) return std::nullopt;
  // An exception thrown by `fn` comes out here, on the test thread.
  return result.get();
}

TEST(QueueFile, AnythingButARegularFileAtThePathIsAFailure) {
  const std::string secret = "{\"ts\":\"secret\",\"kind\":\"log\"}\n";
  enum class Plant { LinkToFile, DanglingLink, Directory, Fifo };
  struct Case {
    const char* name;
    Plant plant;
  };
  const Case cases[] = {
      {"link to a file", Plant::LinkToFile},
      {"link to nothing", Plant::DanglingLink},
      {"directory", Plant::Directory},
      {"fifo", Plant::Fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("q.jsonl");
    const std::string other = dir.file("other");
    // The dangling case creates the link below without this file, so its target does not exist.
    if (c.plant == Plant::LinkToFile) test::write_file(other, secret);
    if (c.plant == Plant::LinkToFile || c.plant == Plant::DanglingLink)
      std::filesystem::create_symlink(other, path);
    if (c.plant == Plant::Directory) std::filesystem::create_directory(path);
    if (c.plant == Plant::Fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    const auto planted = entry_type(path);

    // `path` is captured by value because a blocked thread would outlive this loop step. Opening a
    // fifo normally blocks until the other end is opened, which is the hang guarded against.
    const auto drained = within_bound([path] { return drain_queue_file(path, 10000); });
    // Two layers: the outer optional tells whether the call returned in time, the inner result
    // whether it succeeded.
    ASSERT_TRUE(drained) << "the drain blocked";
    EXPECT_FALSE(drained->has_value());
    const auto persisted =
        within_bound([path] { return persist_queue_file(path, {log_event("new")}, 10000); });
    ASSERT_TRUE(persisted) << "the persist blocked";
    EXPECT_FALSE(persisted->has_value());

    // A refusal must also leave the entry as it was: not removed, not replaced by a regular file,
    // and with nothing written or created through a link.
    EXPECT_EQ(entry_type(path), planted);
    if (c.plant == Plant::LinkToFile) {
      EXPECT_EQ(test::slurp(other), secret);
    }
    if (c.plant == Plant::DanglingLink) {
      EXPECT_FALSE(test::exists(other));
    }
  }
}

TEST(QueueFile, ReplacingNeverOpensAPlantedTemporary) {
  TempDir dir;
  const std::string path = dir.file("q.jsonl");
  const std::string other = dir.file("other");
  test::write_file(other, "precious\n");
  test::write_file(path, numbered_lines(3));
  // Where a temporary with a fixed name would be opened.
  std::filesystem::create_symlink(other, path + ".tmp");
  ASSERT_TRUE(persist_queue_file(path, {log_event("new")}, 3));  // one over the bound: replaced
  EXPECT_EQ(test::slurp(other), "precious\n");
  // The planted link must be neither followed nor cleaned up.
  EXPECT_EQ(entry_type(path + ".tmp"), std::filesystem::file_type::symlink);
  EXPECT_EQ(entry_type(path), std::filesystem::file_type::regular);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::slurp(path), R"({"ts":"1","kind":"log"})"
                               "\n"
                               R"({"ts":"2","kind":"log"})"
                               "\n"
                               R"({"ts":"new","kind":"log"})"
                               "\n");
  // Nothing is left beside the file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The three are the queue file, "other" and the planted link.
  EXPECT_EQ(entries, 3u);
}

TEST(QueueFile, DrainReadsAtMostTenThousandEvents) {
  struct Case {
    const char* name;
    std::string content;
    std::size_t want_events;
    bool want_cut;
  };
  // `cut` should report lost events, not leftover bytes: blank and unreadable lines past the
  // 10000th event do not set it.
  const Case cases[] = {
      {"five beyond", numbered_lines(10005), 10000, true},
      {"exactly the bound", numbered_lines(10000), 10000, false},
      {"only blank and unreadable lines beyond", numbered_lines(10000) + "\n  \nnot json\n", 10000,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("q.jsonl");
    test::write_file(path, c.content);
    auto drained = drain_queue_file(path, 10000);
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->events.size(), c.want_events);
    EXPECT_EQ(drained->events.front().ts, "0");
    EXPECT_EQ(drained->events.back().ts, "9999");
    EXPECT_EQ(drained->cut, c.want_cut);
    // The file goes even when it was cut, so the lines beyond the bound are not kept for a later
    // drain.
    EXPECT_FALSE(test::exists(path));
  }
}

TEST(QueueFile, DrainReadsAtMost64MiB) {
  // 64 * 2^20 = 67108864 bytes.
  constexpr off_t kBound = off_t{64} << 20;
  const std::string first = R"({"ts":"first","kind":"log"})"
                            "\n";
  const std::string last = R"({"ts":"last","kind":"log"})"
                           "\n";
  const std::string beyond = R"({"ts":"beyond","kind":"log"})"
                             "\n";
  // The files are sparse: between the lines written lies one line of zero bytes.
  struct Case {
    const char* name;
    bool first_line;      // a line of "first" at the start
    off_t last_ends;      // where the line of "last" ends; 0: no such line, the file goes on
    bool beyond_follows;  // a line of "beyond" right after it
    std::vector<std::string> want;
    bool want_cut;
  };
  const Case cases[] = {
      {"last line ends at the bound", true, kBound, true, {"first", "last"}, true},
      {"file ends at the bound", true, kBound, false, {"first", "last"}, false},
      {"last line crosses the bound", true, kBound + 1, true, {"first"}, true},
      {"a line of zeros crosses the bound", true, 0, false, {"first"}, true},
      {"nothing readable before the bound", false, 0, false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("q.jsonl");
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      // Writes at an absolute offset; the gap before it becomes a hole that reads as zeros, so no
      // 64 MiB have to be written.
      auto put = [fd](const std::string& text, off_t at) {
        return ::pwrite(fd, text.data(), text.size(), at) == static_cast<ssize_t>(text.size());
      };
      bool ok = !c.first_line || put(first, 0);
      if (c.last_ends > 0) {
        // The leading newline ends the line of zeros, so "last" stands on a line of its own. These
        // 28 bytes start at last_ends - 28.
        const std::string line = "\n" + last;
        ok = ok && put(line, c.last_ends - static_cast<off_t>(line.size()));
        if (c.beyond_follows) ok = ok && put(beyond, c.last_ends);
      } else {
        // Extends the file with zeros to 4096 bytes past the bound, with no newline among them.
        ok = ok && ::ftruncate(fd, kBound + 4096) == 0;
      }
      ::close(fd);
      // Checked after the close, because a failed ASSERT leaves the test at once and would skip
      // it.
      ASSERT_TRUE(ok);
    }
    auto drained = drain_queue_file(path, 10000);
    ASSERT_TRUE(drained);
    std::vector<std::string> got;
    for (const auto& e : drained->events) got.push_back(e.ts);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(drained->cut, c.want_cut);
    // This holds for the case without events too: a file that was cut is removed, while a short
    // unreadable one stays, as the Drain test shows.
    EXPECT_FALSE(test::exists(path));
  }
}

TEST_F(Worker, OversizedQueueFileIsCutWithOneWarning) {
  log::Capture capture;
  const std::string path = dir.file("q.jsonl");
  test::write_file(path, numbered_lines(10005));
  // No event is sent here; the batch has to come from the queue file, and the batch size of 5 does
  // not split its 10000 events.
  auto client = TelemetryClient::with_sink(loop.executor(), config(50ms, 5), sink);
  ASSERT_TRUE(sink->wait_until([](const auto& b) { return b.size() == 1; }));
  const auto batch = sink->batches()[0];
  ASSERT_EQ(batch.size(), 10000u);
  EXPECT_EQ(batch.back().ts, "9999");
  EXPECT_TRUE(test::eventually([&] { return !test::exists(path); }));
  shutdown(client);
  std::vector<std::string> kept;
  for (const auto& r : capture.records())
    if (r.level == log::Level::Warn && r.target == kWorkerTarget &&
        r.message == "telemetry: queue file too large; the rest dropped")
      kept.push_back(r.field("kept"));
  // Comparing the whole list also checks that the warning appears exactly once.
  EXPECT_EQ(kept, (std::vector<std::string>{"10000"}));
}

TEST_F(Worker, LinkAtTheQueuePathKeepsTheEventsInMemory) {
  log::Capture capture;
  const std::string path = dir.file("q.jsonl");
  const std::string other = dir.file("other");
  test::write_file(other, "precious\n");
  std::filesystem::create_symlink(other, path);
  sink->fail_with(SinkError::of_status(503, "busy"));
  // The short interval matters: after the first failure no new event arrives, so the timer has to
  // bring the retry.
  auto client = TelemetryClient::with_sink(loop.executor(), config(50ms, 2), sink);
  client.send(log_event("A"));
  client.send(log_event("B"));
  // Waits until the persist has failed, so from here on A and B exist just in memory.
  ASSERT_TRUE(test::eventually([&] {
    return capture.contains(log::Level::Warn, kWorkerTarget, "telemetry: persist to queue failed");
  }));
  sink->fail_with(std::nullopt);
  // delivered() counts successful batches, so it ignores however many refused attempts came
  // before. For the same reason the last batch is checked below, not one at a fixed index.
  ASSERT_TRUE(test::eventually([&] { return sink->delivered() == 2; }));
  EXPECT_EQ(stamps(sink->batches().back()), (std::vector<std::string>{"A", "B"}));
  shutdown(client);
  EXPECT_EQ(test::slurp(other), "precious\n");
  EXPECT_EQ(entry_type(path), std::filesystem::file_type::symlink);
}

}  // namespace
}  // namespace vl::telemetry
