// The engine's reaction times and idle cost: a command answered while idle (the idle loop looks
// every 50 ms), an XTest key press reaching the hotkey service's queue and the engine's
// push-to-talk state, and the CPU an idle engine uses. Each latency reports its median and p99.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "support/fakes.hpp"
#include "vl/engine/engine_thread.hpp"
#include "vl/engine/hotkey_service.hpp"
#include "vl/engine/key_names.hpp"
#include "vl/engine/x11_guard.hpp"
#include "vl/testing/xvfb.hpp"

// Xlib last: its Status and None macros would rename our own records.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <linux/input-event-codes.h>
// clang-format on
#undef Status
#undef None

namespace {

using namespace vl::engine;
using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}

// Commands and key presses arrive at random moments, not in step with the 50 ms idle look.
void random_pause() {
  static std::mt19937 rng(7);
  std::uniform_int_distribution<int> us(0, 50000);
  std::this_thread::sleep_for(std::chrono::microseconds(us(rng)));
}

// An engine on its own thread, as main starts it.
struct RunningEngine {
  explicit RunningEngine(EngineHooks hooks, bool hotkey) {
    auto [ctx, crx] = vl::runtime::make_channel<EngineCommand>();
    auto [etx, erx] = vl::runtime::make_channel<EngineEvent>();
    commands = std::move(ctx);
    events = std::move(erx);
    EngineStartSettings s;
    s.commands = std::move(crx);
    s.events = std::move(etx);
    s.settings.ptt_key = "Backslash";
    s.settings.global_hotkey_enabled = hotkey;
    hooks.world.list_devices = test::fake_lister();
    hooks.telemetry = [](asio::any_io_executor) {
      return vl::telemetry::TelemetryClient::disabled();
    };
    hooks.started = [this](const EngineState& st) {
      capture = st.capture;
      ready = true;
    };
    thread = std::thread([s = std::move(s), h = std::move(hooks)]() mutable {
      engine_thread_main(std::move(s), std::move(h));
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RunningEngine() {
    (void)commands.send(cmd::Shutdown{});
    thread.join();
  }
  CommandSender commands;
  EventReceiver events;
  std::shared_ptr<CaptureControl> capture;
  std::atomic<bool> ready{false};
  std::thread thread;
};

// Started on first use, with DISPLAY pointing at it; empty when Xvfb cannot be started.
const std::optional<vl::test::Xvfb>& xserver() {
  static const std::optional<vl::test::Xvfb> server = [] {
    auto x = vl::test::Xvfb::start(640, 480);
    if (x) x->use_in_this_process();
    return x;
  }();
  return server;
}

void BM_IdleCommandToEvent(benchmark::State& state) {
  EngineHooks hooks;
  RunningEngine engine(std::move(hooks), false);
  while (engine.events.try_recv()) {
  }
  std::vector<double> ms;
  bool on = false;
  for (auto _ : state) {
    on = !on;
    random_pause();
    const auto t0 = Clock::now();
    (void)engine.commands.send(cmd::SetEcho{on});
    for (;;) {
      auto e = engine.events.recv_for(std::chrono::seconds(1));
      if (!e || std::holds_alternative<ev::EchoState>(*e)) break;
    }
    const std::chrono::duration<double> d = Clock::now() - t0;
    state.SetIterationTime(d.count());
    ms.push_back(d.count() * 1000);
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_IdleCommandToEvent)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Injector {
  Injector() : display(XOpenDisplay(xserver()->display().c_str())) {}
  ~Injector() {
    if (display) XCloseDisplay(display);
  }
  void key(bool down) {
    XTestFakeKeyEvent(display, x_keycode(KEY_BACKSLASH), down ? True : False, CurrentTime);
    XFlush(display);
  }
  Display* display;
};

void BM_XTestPressToServiceQueue(benchmark::State& state) {
  if (!xserver().has_value()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  install_x11_error_handler();
  auto service = create_x11_hotkey_service();
  if (!service || !(*service)->register_key({0, KEY_BACKSLASH})) {
    state.SkipWithError("hotkey service unavailable");
    return;
  }
  Injector inject;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    inject.key(true);
    while (!(*service)->try_next_event()) {
    }
    const std::chrono::duration<double> d = Clock::now() - t0;
    state.SetIterationTime(d.count());
    ms.push_back(d.count() * 1000);
    inject.key(false);
    while (!(*service)->try_next_event()) {
    }
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_XTestPressToServiceQueue)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_XTestPressToEnginePtt(benchmark::State& state) {
  if (!xserver().has_value()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  install_x11_error_handler();
  RunningEngine engine(EngineHooks{}, true);
  Injector inject;
  std::vector<double> ms;
  for (auto _ : state) {
    random_pause();
    const auto t0 = Clock::now();
    inject.key(true);
    while (!engine.capture->ptt_pressed) std::this_thread::yield();
    const std::chrono::duration<double> d = Clock::now() - t0;
    state.SetIterationTime(d.count());
    ms.push_back(d.count() * 1000);
    inject.key(false);
    while (engine.capture->ptt_pressed) std::this_thread::yield();
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_XTestPressToEnginePtt)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process does nothing but run an idle engine with a registered global hotkey (the service
// thread blocks on its X connection); the main thread sleeps.
void BM_IdleEngineCpu(benchmark::State& state) {
  const bool with_x = xserver().has_value();
  if (with_x) install_x11_error_handler();
  RunningEngine engine(EngineHooks{}, with_x);
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::chrono::duration<double> wall = Clock::now() - t0;
    state.counters["cpu_percent_of_core"] = 100.0 * (process_cpu_seconds() - cpu0) / wall.count();
  }
}
BENCHMARK(BM_IdleEngineCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
