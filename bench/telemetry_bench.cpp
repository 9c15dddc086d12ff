// Telemetry reporting cost on the caller's side, and delivery rate to a local collector.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <memory>

#include "support/fixtures.hpp"
#include "support/http_collector.hpp"
#include "vl/telemetry/client.hpp"

namespace vl::telemetry {
namespace {

using namespace std::chrono_literals;

// Accepts every batch at once.
class NullSink final : public Sink {
 public:
  asio::awaitable<SinkResult> send(std::vector<Event>) override { co_return SinkResult{}; }
};

Event prototype() {
  Event e = Event::make(EventKind::Metric);
  e.message = "client.packets_sent_per_s";
  e.data.emplace("value", 50.0);
  return e;
}

// One reporter shared by all benchmark threads, its worker on a loop thread of its own.
struct Reporter {
  test::TempDir dir;
  test::LoopThread loop;
  TelemetryClient client = TelemetryClient::disabled();
  Reporter() {
    TelemetryConfig c;
    c.project = "bench";
    c.queue_path = dir.file("q.jsonl");
    c.batch_size = 10000;  // the worker keeps up; the channel does not grow without end
    client = TelemetryClient::with_sink(loop.executor(), c, std::make_shared<NullSink>());
  }
  ~Reporter() { asio::co_spawn(loop.io(), client.shutdown(), asio::use_future).wait_for(20s); }
};

Reporter& reporter() {
  static Reporter r;
  return r;
}

// Baseline: building the event copy that BM_Send hands over.
void BM_EventCopy(benchmark::State& state) {
  const Event proto = prototype();
  for (auto _ : state) {
    Event e = proto;
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_EventCopy);

void BM_Send(benchmark::State& state) {
  const TelemetryClient client = reporter().client;
  const Event proto = prototype();
  for (auto _ : state) {
    Event e = proto;
    client.send(std::move(e));
  }
}
BENCHMARK(BM_Send)->Threads(1)->Threads(4)->UseRealTime();

// As the engine reports: from the thread that runs the worker's loop, which drains between sends.
void BM_SendOnLoopThread(benchmark::State& state) {
  test::TempDir dir;
  asio::io_context ioc;
  TelemetryConfig c;
  c.project = "bench";
  c.queue_path = dir.file("q.jsonl");
  c.batch_size = 10000;
  auto client = TelemetryClient::with_sink(ioc.get_executor(), c, std::make_shared<NullSink>());
  const Event proto = prototype();
  std::size_t n = 0;
  for (auto _ : state) {
    Event e = proto;
    client.send(std::move(e));
    if (++n % 64 == 0) {
      state.PauseTiming();
      ioc.poll();
      state.ResumeTiming();
    }
  }
  client = TelemetryClient::disabled();  // the worker sees the end and makes its last flush
  ioc.run_for(std::chrono::seconds(5));
}
BENCHMARK(BM_SendOnLoopThread);

// The whole reporting call: timestamp, event, push.
void BM_Metric(benchmark::State& state) {
  const TelemetryClient client = reporter().client;
  for (auto _ : state) client.metric("client.packets_sent_per_s", 50.0);
}
BENCHMARK(BM_Metric);

void BM_SendDisabled(benchmark::State& state) {
  const TelemetryClient client = TelemetryClient::disabled();
  const Event proto = prototype();
  for (auto _ : state) {
    Event e = proto;
    client.send(std::move(e));
  }
}
BENCHMARK(BM_SendDisabled);

void BM_ToJson(benchmark::State& state) {
  Event e = prototype();
  e.source = "voice-lumna-client";
  std::string out;
  for (auto _ : state) {
    out.clear();
    e.to_json(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ToJson);

void BM_FromJson(benchmark::State& state) {
  Event e = prototype();
  e.source = "voice-lumna-client";
  const std::string line = e.to_json();
  for (auto _ : state) benchmark::DoNotOptimize(Event::from_json(line));
}
BENCHMARK(BM_FromJson);

void BM_NowRfc3339(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(now_rfc3339());
}
BENCHMARK(BM_NowRfc3339);

std::size_t count_events(const std::vector<test::Request>& requests) {
  std::size_t n = 0;
  for (const auto& r : requests)
    for (std::size_t pos = r.body.find("{\"ts\""); pos != std::string::npos;
         pos = r.body.find("{\"ts\"", pos + 1))
      ++n;
  return n;
}

// Events per second from the first send until the collector holds them all, through the real
// HttpSink over loopback, at the given batch size.
void BM_DeliveredToCollector(benchmark::State& state) {
  const auto events = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    test::HttpCollector collector;
    test::TempDir dir;
    test::LoopThread loop;
    TelemetryConfig c;
    c.project = "bench";
    c.endpoint = collector.url();
    c.queue_path = dir.file("q.jsonl");
    c.batch_size = static_cast<std::size_t>(state.range(0));
    auto client = TelemetryClient::create(loop.executor(), c);
    const Event proto = prototype();
    for (std::size_t i = 0; i < events; ++i) client.send(proto);
    asio::co_spawn(loop.io(), client.shutdown(60s), asio::use_future).wait();
    state.counters["delivered"] = static_cast<double>(count_events(collector.requests()));
    state.counters["requests"] = static_cast<double>(collector.requests().size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}
BENCHMARK(BM_DeliveredToCollector)
    ->Args({5, 5000})
    ->Args({100, 50000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace vl::telemetry

BENCHMARK_MAIN();
