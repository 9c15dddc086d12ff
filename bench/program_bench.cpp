// The desktop program under Xvfb, closed by SIGTERM (as a window close reaches it), five runs
// each; the figure is SIGTERM until the process has exited (target median <= 500 ms), and
// `gave_up` counts runs that took main's 1.2 s give-up on the engine (target 0):
//   CloseConnectedToOwnLan   hosting the LAN server on 5050/5051 and connected to it;
//   CloseReconnecting        connected to voice-lumna-hostile close-after-welcome, whose every
//                            connection ends right after Welcome, so the session reconnects;
//   CloseAttemptWaiting      the same server answering only the first Hello: the reconnect
//                            attempt is waiting for an answer when SIGTERM comes.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/program_home.hpp"
#include "support/xvfb.hpp"
#include "vl/testing/files.hpp"
#include "vl/testing/ports.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vl::ui::test;
using vl::test::slurp;
using Clock = std::chrono::steady_clock;

const std::string kProgram = std::string(VL_BIN_DIR) + "/voice-lumna";
const std::string kHostile = std::string(VL_BIN_DIR) + "/voice-lumna-hostile";

// Points of the connect page in window coordinates (its layout is fixed at 1000x700).
constexpr int kConnectX = 340, kConnectY = 208;        // "connect"
constexpr int kStartX = 340, kStartY = 317;            // "Server starten (LAN-Mode)"
constexpr int kConnectOwnX = 373, kConnectOwnY = 335;  // "Mit lokalem Server verbinden"

enum class Case { OwnLan, Reconnecting, AttemptWaiting };

bool contains(const std::string& path, const std::string& text) {
  return slurp(path).find(text) != std::string::npos;
}

// Clicks until `done` holds: a click that arrives before the window's first frames is lost.
bool click_until(Xvfb& x, const std::string& win, int cx, int cy,
                 const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    x.click(win, cx, cy);
    if (eventually(done, 3s)) return true;
  }
  return false;
}

// One run: the program in the case's state, then SIGTERM; milliseconds to exit, or nullopt.
std::optional<double> close_once(Case c, std::string& error) {
  auto x = Xvfb::start(1000, 700);
  if (!x) {
    error = "Xvfb did not start";
    return std::nullopt;
  }
  ProgramHome home;
  const std::string log = home.path() + "/program.log";
  std::optional<Process> hostile;
  if (c != Case::OwnLan) {
    const std::string hlog = home.path() + "/hostile.log";
    std::vector<std::string> argv{kHostile, "close-after-welcome", "--seconds", "120"};
    if (c == Case::AttemptWaiting) argv.insert(argv.end(), {"--answer-hellos", "1"});
    hostile = Process::spawn(argv, {}, hlog);
    if (!eventually([&] { return contains(hlog, "ready control="); }, 10s)) {
      error = "hostile server not ready";
      return std::nullopt;
    }
    const std::string ready = slurp(hlog);
    const auto from = ready.find("control=") + 8;
    const std::string address = ready.substr(from, ready.find(' ', from) - from);
    std::filesystem::create_directories(home.path() + "/config/voice-lumna");
    vl::test::write_file(home.path() + "/config/voice-lumna/config.toml",
                         "server = \"" + address + "\"\nname = \"bench\"\n");
  } else if (!vl::test::can_bind(5050)) {
    error = "port 5050 in use";
    return std::nullopt;
  }
  auto env = x->env();
  env.merge(home.env());
  Process p = Process::spawn({kProgram}, env, log);
  const std::string win = x->wait_window("voice-lumna");
  if (win.empty()) {
    error = "no window: " + slurp(log);
    return std::nullopt;
  }
  bool ready = false;
  if (c == Case::OwnLan) {
    ready = click_until(*x, win, kStartX, kStartY,
                        [] { return !vl::test::can_bind(5050) && !vl::test::can_bind(5051); }) &&
            click_until(*x, win, kConnectOwnX, kConnectOwnY,
                        [&] { return contains(log, "role=Admin"); });
  } else {
    ready = click_until(*x, win, kConnectX, kConnectY,
                        [&] { return contains(log, "entering reconnect"); });
    // Well into reconnecting: a pause or an attempt, not the first moment of the loss.
    std::this_thread::sleep_for(700ms);
  }
  if (!ready) {
    error = "state not reached: " + slurp(log).substr(0, 2000);
    return std::nullopt;
  }
  const auto t0 = Clock::now();
  p.signal(SIGTERM);
  const auto status = p.wait(20s);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (hostile) hostile->signal(SIGTERM);
  if (!status || *status != 0) {
    error = "exit status " + (status ? std::to_string(*status) : std::string("none"));
    return std::nullopt;
  }
  return ms;
}

void Close(benchmark::State& bstate, Case c) {
  if (!xvfb_tools_present()) {
    bstate.SkipWithError("Xvfb, xdotool or imagemagick missing");
    return;
  }
  std::vector<double> runs;
  for (auto _ : bstate) {
    for (int run = 0; run < 5; ++run) {
      std::string error;
      auto ms = close_once(c, error);
      if (!ms) {
        bstate.SkipWithError(error.c_str());
        return;
      }
      runs.push_back(*ms);
    }
  }
  std::sort(runs.begin(), runs.end());
  const auto gave_up =
      std::count_if(runs.begin(), runs.end(), [](double ms) { return ms >= 1200; });
  bstate.counters["median_ms"] = runs[runs.size() / 2];
  bstate.counters["max_ms"] = runs.back();
  bstate.counters["gave_up"] = static_cast<double>(gave_up);
  bstate.counters["ok"] = runs[runs.size() / 2] <= 500 && gave_up == 0 ? 1 : 0;
}

BENCHMARK_CAPTURE(Close, ConnectedToOwnLan, Case::OwnLan)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Close, Reconnecting, Case::Reconnecting)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Close, AttemptWaiting, Case::AttemptWaiting)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
