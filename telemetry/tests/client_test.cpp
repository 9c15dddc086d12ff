/*
 * Exercises the telemetry client from its send helpers, through its worker, to the sink that
 * receives the batches. Tests that need exact results hand in a FakeSink and read its recorded
 * batches, while two others use the real HTTP sink and its queue file on disk. Shutdown runs as a
 * coroutine on the fixture's loop while the test thread waits on its future. Delivered events are
 * compared only after that wait, because batches leave on the loop and not inside the send call.
 */
#include "vl/telemetry/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cmath>
#include <filesystem>
#include <limits>

#include "support/fixtures.hpp"
#include "support/http_collector.hpp"
#include "vl/runtime/log.hpp"

namespace vl::telemetry {
namespace {

using namespace std::chrono_literals;
using test::FakeSink;
using test::HttpCollector;
using test::LoopThread;
using test::TempDir;

class Client : public ::testing::Test {
 protected:
  // with_project has to run first, because it also derives the queue file name from the project.
  // The next line then moves that name into the temporary directory, so no test leaves a queue
  // file in the working directory.
  TelemetryConfig config(std::chrono::milliseconds interval, std::size_t batch) const {
    TelemetryConfig c = TelemetryConfig{}.with_project("voice-lumna-client");
    c.queue_path = dir.file(c.queue_path);
    c.flush_interval = interval;
    c.batch_size = batch;
    return c;
  }
  // Two limits apply: the one passed here bounds the client's own wait, and the 20 s the tests
  // give the future bounds the test. The default of 10 s is the lower one, so a shutdown that uses
  // up its limit still counts as finished.
  std::future<void> shutdown(const TelemetryClient& client, std::chrono::milliseconds limit = 10s) {
    return asio::co_spawn(loop.io(), client.shutdown(limit), asio::use_future);
  }
  // The JSON text of every delivered event with its timestamp cut out.
  std::vector<std::string> delivered_json() const {
    std::vector<std::string> out;
    // Events are copied out of the batch because the timestamp is overwritten before serialising;
    // with the clock gone, whole JSON strings can be compared.
    for (const auto& batch : sink->batches())
      for (Event e : batch) {
        e.ts.assign(1, 'T');  // (assigning a literal trips a false g++ 12 -Wrestrict here)
        out.push_back(e.to_json());
      }
    return out;
  }

  // Members are destroyed in reverse order, so the loop goes first, then this reference to the
  // sink, and the directory holding the queue file last.
  TempDir dir;
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  LoopThread loop;
};

TEST_F(Client, HelpersBuildTheirEvents) {
  auto client = TelemetryClient::with_sink(loop.executor(), config(10s, 100), sink);
  EXPECT_EQ(client.source(), "voice-lumna-client");
  client.metric("m", 12);
  // JSON has no NaN or infinity, so both values are expected as null while the event itself is
  // still delivered.
  client.metric("nan", std::nan(""));
  client.metric("inf", std::numeric_limits<double>::infinity());
  // A reason appears twice in the result, as the message and as data.reason. The Ok call below
  // gives none, and both places are then left out.
  client.health(HealthStatus::Degraded, "r");
  client.health(HealthStatus::Ok);
  client.session("client engine starting");
  client.info("hello");
  Event own = Event::make(EventKind::Error);
  // A source already set on the event survives; send does not replace it with the client's own.
  own.source = "elsewhere";
  client.send(own);
  ASSERT_EQ(shutdown(client).wait_for(20s), std::future_status::ready);
  const std::vector<std::string> want = {
      R"({"ts":"T","kind":"metric","message":"m","data":{"value":12.0},"source":"voice-lumna-client"})",
      R"({"ts":"T","kind":"metric","message":"nan","data":{"value":null},"source":"voice-lumna-client"})",
      R"({"ts":"T","kind":"metric","message":"inf","data":{"value":null},"source":"voice-lumna-client"})",
      R"({"ts":"T","kind":"health","message":"r","data":{"reason":"r","status":"degraded"},"source":"voice-lumna-client"})",
      R"({"ts":"T","kind":"health","data":{"status":"ok"},"source":"voice-lumna-client"})",
      R"({"ts":"T","kind":"session","level":"info","message":"client engine starting","source":"voice-lumna-client"})",
      R"({"ts":"T","kind":"log","level":"info","message":"hello","source":"voice-lumna-client"})",
      R"({"ts":"T","kind":"error","source":"elsewhere"})",
  };
  EXPECT_EQ(delivered_json(), want);
}

// Four senders with 2500 events each make 10000, which equals the default max_pending checked in
// config_test.cpp, so the queue can hold them all even if the worker falls behind.
TEST_F(Client, CopiesShareOneWorkerAcrossThreads) {
  auto client = TelemetryClient::with_sink(loop.executor(), config(10s, 1000), sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy = client, t] {
      for (int i = 0; i < 2500; ++i) {
        Event e;
        // The timestamp doubles as a tag "thread:index", for example "2:17", which the check below
        // takes apart.
        e.ts = fmt::format("{}:{}", t, i);
        copy.send(std::move(e));
      }
    });
  // All senders must be done before shutdown starts, since events sent after it are dropped.
  for (auto& t : threads) t.join();
  ASSERT_EQ(shutdown(client).wait_for(20s), std::future_status::ready);
  std::vector<int> next(4, 0);
  std::size_t total = 0;
  for (const auto& batch : sink->batches())
    for (const auto& e : batch) {
      // One digit is enough, as the thread numbers run from 0 to 3.
      const int t = e.ts[0] - '0';
      // Threads may interleave freely, but "2:17" passes only when exactly 17 events of thread 2
      // came before it, so a loss, a repeat or a swap shows up here.
      EXPECT_EQ(e.ts, fmt::format("{}:{}", t, next[t]));  // per-sender order kept
      ++next[t];
      ++total;
    }
  EXPECT_EQ(total, 10000u);
}

TEST_F(Client, DisabledDiscardsEverything) {
  auto client = TelemetryClient::disabled();
  EXPECT_EQ(client.source(), "disabled");
  for (int i = 0; i < 10000; ++i) client.info("x");
  ASSERT_EQ(shutdown(client).wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The sink takes 60 s and the test waits 20 s at most, so a ready future shows that shutdown gave
// up at its 200 ms limit and did not wait for the sink.
TEST_F(Client, ShutdownOfAStuckWorkerReturnsAtTheLimit) {
  sink->delay(60s);
  auto client = TelemetryClient::with_sink(loop.executor(), config(10s, 1), sink);
  client.info("stuck");  // the worker now waits on its sink
  ASSERT_EQ(shutdown(client, 200ms).wait_for(20s), std::future_status::ready);
}

TEST_F(Client, SendsAfterShutdownAreDropped) {
  auto client = TelemetryClient::with_sink(loop.executor(), config(10s, 1), sink);
  client.info("before");
  ASSERT_EQ(shutdown(client).wait_for(20s), std::future_status::ready);
  client.info("after");
  ASSERT_EQ(shutdown(client).wait_for(20s),
            std::future_status::ready);  // returns at once: worker gone
  EXPECT_EQ(delivered_json().size(), 1u);
}

// The real sink against a collector on loopback: outage, queue file, recovery.
TEST_F(Client, EndToEndThroughTheQueueFile) {
  HttpCollector collector;
  auto cfg = config(150ms, 5);
  // The extra slashes check that the endpoint is trimmed before the path is added; the request
  // target below starts with a single one.
  cfg.endpoint = collector.url("///");
  cfg.token = "abc";
  const std::string queue = cfg.queue_path;
  auto client = TelemetryClient::create(loop.executor(), cfg);

  client.session("client engine starting");
  ASSERT_TRUE(collector.wait_for(1));
  auto first = collector.requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/ingest/voice-lumna-client");
  EXPECT_EQ(first.headers["x-quarn-token"], "abc");
  EXPECT_EQ(first.headers["content-type"], "application/json");
  // The body is a JSON array. Without its brackets, a batch of one event reads as one queue line;
  // a second event would put a comma on that line and break the parse.
  auto events = parse_queue_text(first.body.substr(1, first.body.size() - 2));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "client engine starting");

  collector.answer(500, "down");
  client.info("during outage");
  ASSERT_TRUE(test::eventually(
      [&] { return test::slurp(queue).find("during outage") != std::string::npos; }));
  // Taken before the collector recovers: failed attempts also carried "during outage", so only a
  // request beyond this count can prove the redelivery.
  const std::size_t before = collector.requests().size();

  collector.answer(200);
  ASSERT_TRUE(test::eventually([&] {
    const auto reqs = collector.requests();
    return reqs.size() > before && reqs.back().body.find("during outage") != std::string::npos &&
           !test::exists(queue);
  }));
  ASSERT_EQ(shutdown(client).wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(test::exists(queue));
}

TEST_F(Client, RefusedConnectionKeepsEventsQueued) {
  auto cfg = config(10s, 1);
  cfg.endpoint = fmt::format("http://127.0.0.1:{}", test::unused_port());
  auto client = TelemetryClient::create(loop.executor(), cfg);
  client.info("nobody listens");
  ASSERT_EQ(shutdown(client).wait_for(20s), std::future_status::ready);
  // Reading the file back with the queue reader shows that the event was both kept and written in
  // a form that parses.
  const auto queued = drain_queue_file(cfg.queue_path, 10000);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->events.size(), 1u);
  EXPECT_EQ(queued->events.front().message, "nobody listens");
}

}  // namespace
}  // namespace vl::telemetry
