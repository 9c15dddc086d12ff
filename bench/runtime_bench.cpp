// Costs on hot paths: a filtered-out log event (must not format its fields) and a
// channel hand-over, each beside a baseline in the same run.
#include "vl/runtime/channel.hpp"
#include "vl/runtime/log.hpp"

#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <string>

namespace {

void BM_LogBaselineNoCall(benchmark::State& state) {
  int frame = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++frame);
}
BENCHMARK(BM_LogBaselineNoCall);

// A DEBUG event with a field under the default "info" filter.
void BM_LogFilteredOut(benchmark::State& state) {
  vl::log::set_filter("info");
  int frame = 0;
  for (auto _ : state) {
    VL_DEBUG("voice_lumna::engine", "frame encoded", vl::log::kv("frame", ++frame));
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_LogFilteredOut);

// The same with per-target directives to match against.
void BM_LogFilteredOutWithDirectives(benchmark::State& state) {
  vl::log::set_filter("warn,voice_lumna_server=debug,voice_lumna::engine=info,voice_lumna=warn");
  int frame = 0;
  for (auto _ : state) {
    VL_DEBUG("voice_lumna::engine", "frame encoded", vl::log::kv("frame", ++frame));
    benchmark::DoNotOptimize(frame);
  }
  vl::log::set_filter("info");
}
BENCHMARK(BM_LogFilteredOutWithDirectives);

void BM_QueueBaselineMutexDeque(benchmark::State& state) {
  std::mutex m;
  std::deque<std::string> q;
  for (auto _ : state) {
    {
      std::lock_guard lock(m);
      q.push_back("frame");
    }
    std::lock_guard lock(m);
    benchmark::DoNotOptimize(q.front());
    q.pop_front();
  }
}
BENCHMARK(BM_QueueBaselineMutexDeque);

void BM_ChannelSendTryRecv(benchmark::State& state) {
  auto [tx, rx] = vl::runtime::make_channel<std::string>();
  for (auto _ : state) {
    (void)tx.send(std::string("frame"));
    auto v = rx.try_recv();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ChannelSendTryRecv);

}  // namespace

BENCHMARK_MAIN();
