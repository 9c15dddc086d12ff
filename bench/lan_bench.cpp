// The LAN hosting of the interface, in-process and without the window's repaint wait:
//   BM_HostToRunning:      "Server starten (LAN-Mode)" until the server runs (ports 5050/5051),
//                          the stop excluded;
//   BM_ConnectToConnected: "Mit lokalem Server verbinden" until Connected arrives on the event
//                          channel of a real engine thread, the disconnect excluded. The idle
//                          engine looks at its commands every 50 ms; a user's click lands at any
//                          moment of that period, so each click waits an untimed pause spread
//                          evenly over it (right after Disconnected it would always land at the
//                          start of a look and wait the whole period).
// Ten single runs each; the median is the figure (targets 100 ms and 50 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>

#include "vl/app/client_app.hpp"
#include "vl/app/local_server.hpp"
#include "vl/engine/engine_thread.hpp"

namespace {

using namespace std::chrono_literals;
namespace ev = vl::engine::ev;

vl::app::ClientApp make_app(vl::engine::CommandSender cmd, vl::engine::EventReceiver events) {
  vl::engine::ClientConfig config;
  config.name = "bench";
  return vl::app::ClientApp::create(
      std::move(cmd), std::move(events), config, vl::app::Clock::now(),
      [](const vl::engine::ClientConfig&) { return vl::engine::ConfigSave::Saved; });
}

// Waits for an event of type E on the app's event channel; false when none comes.
template <class E>
bool wait_event(vl::app::ClientApp& app) {
  for (;;) {
    auto e = app.events.recv_for(10s);
    if (!e) return false;
    if (std::holds_alternative<E>(*e)) return true;
  }
}

void BM_HostToRunning(benchmark::State& state) {
  auto [cmd_tx, cmd_rx] = vl::runtime::make_channel<vl::engine::EngineCommand>();
  auto [ev_tx, ev_rx] = vl::runtime::make_channel<vl::engine::EngineEvent>();
  auto app = make_app(std::move(cmd_tx), std::move(ev_rx));
  for (auto _ : state) {
    vl::app::start_local_server(app);
    state.PauseTiming();
    if (!app.local_server.running()) {
      state.SkipWithError(app.host_error.value_or("no server").c_str());
      break;
    }
    vl::app::stop_local_server(app);
    state.ResumeTiming();
  }
}

void BM_ConnectToConnected(benchmark::State& state) {
  // Devices that take nothing from real hardware.
  const auto alsa = std::filesystem::temp_directory_path() / "vl-lan-bench-asound.conf";
  std::ofstream(alsa) << "pcm.!default { type null }\nctl.!default { type hw card 0 }\n";
  ::setenv("ALSA_CONFIG_PATH", alsa.c_str(), 1);

  auto [cmd_tx, cmd_rx] = vl::runtime::make_channel<vl::engine::EngineCommand>();
  auto [ev_tx, ev_rx] = vl::runtime::make_channel<vl::engine::EngineEvent>();
  vl::engine::EngineStartSettings settings;
  settings.commands = std::move(cmd_rx);
  settings.events = std::move(ev_tx);
  std::thread engine(vl::engine::engine_thread_main, std::move(settings),
                     vl::engine::EngineHooks{});
  auto app = make_app(std::move(cmd_tx), std::move(ev_rx));
  vl::app::start_local_server(app);
  if (!app.local_server.running()) {
    state.SkipWithError(app.host_error.value_or("no server").c_str());
  } else {
    const auto port = app.local_server.get()->control_addr.port();
    static int run = 0;  // counts across the repetitions
    for (auto _ : state) {
      state.PauseTiming();
      // Ten runs step through the look's period: 0, 5, ..., 45 ms after the look began.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (run++ % 10)));
      state.ResumeTiming();
      vl::app::lan::connect_own_clicked(app, port);
      const bool connected = wait_event<ev::Connected>(app);
      state.PauseTiming();
      if (!connected) {
        state.SkipWithError("no Connected event");
        break;
      }
      app.send(vl::engine::cmd::Disconnect{});
      wait_event<ev::Disconnected>(app);
      state.ResumeTiming();
    }
  }
  app.send(vl::engine::cmd::Shutdown{});
  engine.join();
  vl::app::stop_local_server(app);
  std::filesystem::remove(alsa);
}

BENCHMARK(BM_HostToRunning)
    ->Iterations(1)
    ->Repetitions(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConnectToConnected)
    ->Iterations(1)
    ->Repetitions(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
