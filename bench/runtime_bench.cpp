// Costs on hot paths: a filtered-out log event (must not format its fields) and a
// channel hand-over, each beside a baseline in the same run.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "vl/runtime/channel.hpp"
#include "vl/runtime/log.hpp"
#include "vl/runtime/wakeup.hpp"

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

// Cross-thread hand-over: the benchmark thread sends, a receiver drains on a thread of its
// own. Only the sends are timed; the receiver catches up after the loop.
void BM_CrossThreadBaselineMutexDequeCondvar(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> q;  // guarded by m; the benchmark thread pushes, `consumer` pops
  bool done = false;          // guarded by m
  std::atomic<std::size_t> received{0};
  std::thread consumer([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return !q.empty() || done; });
      if (q.empty()) return;
      std::string v = std::move(q.front());
      q.pop_front();
      received.fetch_add(1, std::memory_order_relaxed);
      benchmark::DoNotOptimize(v);
    }
  });
  std::size_t sent = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(m);
      q.push_back("frame");
    }
    cv.notify_one();
    ++sent;
  }
  while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  consumer.join();
}
BENCHMARK(BM_CrossThreadBaselineMutexDequeCondvar)->UseRealTime();

// The receiver runs `drain(rx, received)` on its own loop until the channel ends.
template <class Drain>
void cross_thread_send(benchmark::State& state, Drain drain) {
  asio::io_context loop;
  auto [tx, rx] = vl::runtime::make_channel<std::string>();
  std::atomic<std::size_t> received{0};
  asio::co_spawn(loop, drain(std::move(rx), received), asio::detached);
  std::thread consumer([&loop] { loop.run(); });
  std::size_t sent = 0;
  for (auto _ : state) {
    (void)tx.send(std::string("frame"));
    ++sent;
  }
  while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
  tx = vl::runtime::Sender<std::string>();  // ends the channel, so the drain returns
  consumer.join();
}

void BM_CrossThreadChannelRecv(benchmark::State& state) {
  cross_thread_send(state,
                    [](vl::runtime::Receiver<std::string> rx,
                       std::atomic<std::size_t>& received) -> asio::awaitable<void> {
                      while (auto v = co_await rx.recv()) {
                        received.fetch_add(1, std::memory_order_relaxed);
                        benchmark::DoNotOptimize(v);
                      }
                    });
}
BENCHMARK(BM_CrossThreadChannelRecv)->UseRealTime();

// As the telemetry worker drains: try_recv until empty, then sleep on an attached Wakeup.
void BM_CrossThreadChannelWakeup(benchmark::State& state) {
  cross_thread_send(state,
                    [](vl::runtime::Receiver<std::string> rx,
                       std::atomic<std::size_t>& received) -> asio::awaitable<void> {
                      vl::runtime::Wakeup wake;
                      rx.attach(wake);
                      for (;;) {
                        auto v = rx.try_recv();
                        if (v) {
                          received.fetch_add(1, std::memory_order_relaxed);
                          benchmark::DoNotOptimize(v);
                        } else if (v.error() == vl::runtime::RecvError::Closed) {
                          co_return;
                        } else {
                          co_await wake.wait();
                        }
                      }
                    });
}
BENCHMARK(BM_CrossThreadChannelWakeup)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
