// The real engine thread (ALSA on null devices) against the hostile server of
// voice-lumna-hostile, run in this process on a loop thread of its own:
//   ReconnectStorm      every connection closes right after Welcome: connections made in 30 s
//                       (target <= 6), and whether the session then ends with the failure text
//                       "Reconnect fehlgeschlagen nach Verbindungsabbruch: control stream closed".
//   SenderFlood/RATE    2000 made-up senders, 60-byte payloads, RATE datagrams/s for 10 s:
//                       growth of the heap in use (every arena, C allocations included; target
//                       <= 2 MB) and Speaking events a second (target <= 130); the engine
//                       thread's CPU share beside them.
//   DisconnectConnecting, DisconnectReconnectPause, DisconnectReconnectAttempt
//                       Disconnect until Disconnected while the first attempt waits for an
//                       answer to Hello, while reconnecting in a pause, and while a reconnect
//                       attempt waits for an answer (target 100 ms each; ten runs, median, max).
// Figures are counters; "ok" is 1 when every target of the row holds.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "vl/engine/engine_thread.hpp"
#include "vl/hostile/hostile.hpp"
#include "vl/testing/alloc_counter.hpp"
#include "vl/testing/loop_thread.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vl::engine;
using vl::hostile::HostileServer;
using vl::hostile::Mode;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Devices that take nothing from real hardware.
struct NullAlsa {
  NullAlsa() {
    std::ofstream(path) << "pcm.!default { type null }\nctl.!default { type hw card 0 }\n";
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  }
  ~NullAlsa() { std::filesystem::remove(path); }
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / "vl-hostile-bench-asound.conf";
};

// The hostile server on a loop thread of its own; made and dropped on that thread.
class Hostile {
 public:
  explicit Hostile(vl::hostile::Options options) {
    server_ =
        asio::post(loop_.io(),
                   asio::use_future([&] { return HostileServer::start(loop_.io(), options); }))
            .get();
  }
  ~Hostile() {
    if (server_ && *server_) {
      asio::post(loop_.io(), asio::use_future([this] { server_->value().reset(); })).get();
    }
  }
  bool ok() const { return server_ && server_->has_value(); }
  std::string error() const { return server_ && !*server_ ? server_->error() : ""; }
  const vl::hostile::Counts& counts() const { return (**server_)->counts(); }
  std::string address() const { return (**server_)->address(); }

 private:
  vl::test::LoopThread loop_;
  std::optional<std::expected<std::unique_ptr<HostileServer>, std::string>> server_;
};

// An engine thread as main starts it, with the channels' other ends.
class Engine {
 public:
  Engine() {
    auto [ctx, crx] = vl::runtime::make_channel<EngineCommand>();
    auto [etx, erx] = vl::runtime::make_channel<EngineEvent>();
    commands_ = std::move(ctx);
    events = std::move(erx);
    EngineStartSettings s;
    s.commands = std::move(crx);
    s.events = std::move(etx);
    s.settings.ptt_key = "Backslash";
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    thread_ = std::thread([s = std::move(s), done]() mutable {
      engine_thread_main(std::move(s));
      done->set_value();
    });
  }
  // An engine that does not take its Shutdown within 5 s is left behind (the figure shows why).
  ~Engine() {
    send(cmd::Shutdown{});
    if (ended_.wait_for(5s) == std::future_status::ready)
      thread_.join();
    else
      thread_.detach();
  }
  void send(EngineCommand c) { (void)commands_.send(std::move(c)); }
  pthread_t native() { return thread_.native_handle(); }
  void connect(const std::string& address) { send(cmd::Connect{address, "bench", std::nullopt}); }
  // The next event that `pred` takes, skipping others; nullopt after `limit`.
  template <class Pred>
  std::optional<EngineEvent> wait(Pred pred, Clock::duration limit = 20s) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      auto e = events.recv_for(left);
      if (!e) return std::nullopt;
      if (pred(*e)) return std::move(*e);
    }
  }
  template <class E>
  bool wait_for(Clock::duration limit = 20s) {
    return wait([](const EngineEvent& e) { return std::holds_alternative<E>(e); }, limit)
        .has_value();
  }
  EventReceiver events;

 private:
  CommandSender commands_;
  std::future<void> ended_;
  std::thread thread_;
};

void ReconnectStorm(benchmark::State& bstate) {
  NullAlsa alsa;
  for (auto _ : bstate) {
    Hostile server({Mode::CloseAfterWelcome});
    if (!server.ok()) {
      bstate.SkipWithError(server.error().c_str());
      break;
    }
    Engine engine;
    const auto t0 = Clock::now();
    engine.connect(server.address());
    std::optional<std::string> lost, failure;
    while (Clock::now() - t0 < 30s && !failure) {
      auto e = engine.wait(
          [](const EngineEvent& e) {
            return std::holds_alternative<ev::ConnectionLost>(e) ||
                   std::holds_alternative<ev::ConnectFailed>(e);
          },
          t0 + 30s - Clock::now());
      if (!e) break;
      if (auto* l = std::get_if<ev::ConnectionLost>(&*e)) lost = l->text;
      if (auto* f = std::get_if<ev::ConnectFailed>(&*e)) {
        const auto* other = std::get_if<connect_error::Other>(&f->kind);
        failure = other ? other->detail : connect_error_debug(f->kind);
      }
    }
    const double seconds = ms(Clock::now() - t0) / 1000;
    const auto connections = server.counts().connections.load();
    const bool text_ok =
        failure == "Reconnect fehlgeschlagen nach Verbindungsabbruch: control stream closed" &&
        lost == "control stream closed";
    bstate.counters["connections_30s"] = static_cast<double>(connections);
    bstate.counters["session_ended"] = failure ? 1 : 0;
    bstate.counters["end_s"] = failure ? seconds : 0;
    bstate.counters["failure_text_ok"] = text_ok ? 1 : 0;
    bstate.counters["ok"] = connections <= 6 && text_ok ? 1 : 0;
  }
}

double thread_cpu_s(pthread_t t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SenderFlood(benchmark::State& bstate) {
  NullAlsa alsa;
  constexpr auto kFlood = 10s;
  for (auto _ : bstate) {
    vl::hostile::Options options{Mode::SenderFlood};
    options.senders = 2000;
    options.payload = 60;
    options.rate = static_cast<std::uint32_t>(bstate.range(0));
    options.voice_after = 2000ms;  // the baseline is taken before the first datagram
    Hostile server(options);
    if (!server.ok()) {
      bstate.SkipWithError(server.error().c_str());
      break;
    }
    Engine engine;
    engine.connect(server.address());
    if (!engine.wait_for<ev::OutputDeviceInUse>()) {
      bstate.SkipWithError("not connected");
      break;
    }
    engine.send(cmd::JoinVoice{vl::hostile::kVoiceChannel});
    std::this_thread::sleep_for(300ms);
    while (engine.events.try_recv()) {
    }
    if (server.counts().datagrams_out.load() != 0) {
      bstate.SkipWithError("the flood began before the baseline");
      break;
    }
    const std::size_t base = vl::test::heap_in_use();
    std::size_t peak = base;
    while (server.counts().datagrams_out.load() == 0) std::this_thread::sleep_for(1ms);
    const auto t0 = Clock::now();
    const double cpu0 = thread_cpu_s(engine.native());
    std::uint64_t speaking = 0;
    while (Clock::now() - t0 < kFlood) {
      while (auto e = engine.events.try_recv()) {
        if (std::holds_alternative<ev::Speaking>(*e)) ++speaking;
      }
      peak = std::max(peak, vl::test::heap_in_use());
      std::this_thread::sleep_for(20ms);
    }
    const double seconds = ms(Clock::now() - t0) / 1000;
    const double cpu = thread_cpu_s(engine.native()) - cpu0;
    const double growth_mb = static_cast<double>(peak - base) / (1024.0 * 1024.0);
    const double per_s = static_cast<double>(speaking) / seconds;
    bstate.counters["heap_growth_mb"] = growth_mb;
    bstate.counters["speaking_per_s"] = per_s;
    bstate.counters["engine_cpu_pct"] = 100 * cpu / seconds;
    bstate.counters["datagrams_sent"] = static_cast<double>(server.counts().datagrams_out.load());
    bstate.counters["ok"] = growth_mb <= 2.0 && per_s <= 130 ? 1 : 0;
  }
}

enum class When { Connecting, ReconnectPause, ReconnectAttempt };

// Disconnect until Disconnected, ten times; the median and the maximum.
void Disconnect(benchmark::State& bstate, When when) {
  NullAlsa alsa;
  std::vector<double> runs;
  bool missed = false, unreached = false;
  for (auto _ : bstate) {
    for (int run = 0; run < 10 && !missed && !unreached; ++run) {
      // Reconnect attempts wait for an answer when only the first Hello is answered.
      vl::hostile::Options options{when == When::Connecting ? Mode::Silent
                                                            : Mode::CloseAfterWelcome};
      if (when == When::ReconnectAttempt) options.answer_hellos = 1;
      Hostile server(options);
      if (!server.ok()) {
        bstate.SkipWithError(server.error().c_str());
        return;
      }
      Engine engine;
      engine.connect(server.address());
      if (when == When::Connecting) {
        while (server.counts().hellos.load() == 0) std::this_thread::sleep_for(1ms);
      } else {
        const std::uint32_t attempt = when == When::ReconnectPause ? 2 : 1;
        if (!engine.wait([&](const EngineEvent& e) {
              const auto* r = std::get_if<ev::Reconnecting>(&e);
              return r && r->attempt >= attempt;
            })) {
          unreached = true;  // without a brake every attempt is attempt 1: no pause comes
          break;
        }
        // In the pause after the first attempt, or with the attempt's Hello unanswered.
        if (when == When::ReconnectPause) std::this_thread::sleep_for(50ms);
        while (when == When::ReconnectAttempt && server.counts().hellos.load() < 2) {
          std::this_thread::sleep_for(1ms);
        }
      }
      const auto t0 = Clock::now();
      engine.send(cmd::Disconnect{});
      if (!engine.wait_for<ev::Disconnected>(10s)) {
        missed = true;  // one such run is figure enough
        break;
      }
      runs.push_back(ms(Clock::now() - t0));
    }
  }
  std::sort(runs.begin(), runs.end());
  bstate.counters["runs"] = static_cast<double>(runs.size());
  bstate.counters["no_disconnected_in_10s"] = missed ? 1 : 0;
  if (unreached) bstate.counters["no_pause_reached"] = 1;
  bstate.counters["median_ms"] = runs.empty() ? 0 : runs[runs.size() / 2];
  bstate.counters["max_ms"] = runs.empty() ? 0 : runs.back();
  bstate.counters["ok"] = !missed && !unreached && !runs.empty() && runs.back() <= 100 ? 1 : 0;
}

BENCHMARK(ReconnectStorm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each sender once a second (the mixer's 1 s replacement rule at work), ten times a second, and at
// a real sender's pace of a hundred a second.
BENCHMARK(SenderFlood)
    ->Arg(2000)
    ->Arg(20'000)
    ->Arg(200'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Disconnect, Connecting, When::Connecting)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Disconnect, ReconnectPause, When::ReconnectPause)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Disconnect, ReconnectAttempt, When::ReconnectAttempt)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
