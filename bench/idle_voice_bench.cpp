// The connected client idle in a voice channel, nobody speaking, for VL_BENCH_SECONDS (default
// 20) after 2 s of warm-up. The client is this program run again as a child (`--client`): the
// real engine thread and device layer, connected to voice-lumna-test-server on loopback, its
// devices the automatic choice ("default"):
//   IdleInVoice/pipewire   through a private PipeWire server the benchmark starts (a null sink
//                          and a null source as the defaults, the graph at 256 frames);
//   IdleInVoice/alsa_file  through an ALSA file plugin over null, as the tests' fixtures, which
//                          the layer paces against the monotonic clock.
// Per thread of the client, from /proc/PID/task/*/schedstat: wakes (times scheduled) per second
// and CPU; the whole client's, and the PipeWire daemons' CPU. Targets: each audio worker <= 200
// wakes/s, the client <= 4 % of a core under PipeWire, no more than today with file devices.
//   MouthToEar             through PipeWire, the client with echo on and always transmitting; a
//                          10 ms tone burst every 500 ms is played into the null sink "vl_mouth",
//                          whose monitor is the client's default source. The figure is the time
//                          from hearing a burst on that monitor to hearing its echo on the default
//                          sink's monitor: the client's capture to its playback, device buffers,
//                          Opus, the jitter buffer and loopback included. Six clients one after
//                          the other, 8 s each; the mean of their medians.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pipewire_server.hpp"
#include "vl/audio/host.hpp"
#include "vl/engine/engine.hpp"
#include "vl/engine/engine_thread.hpp"
#include "vl/runtime/log.hpp"
#include "vl/telemetry/client.hpp"
#include "vl/testing/exec.hpp"
#include "vl/testing/files.hpp"
#include "vl/testing/run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vl;
using vl::audio::test::PipeWireServer;
using Clock = std::chrono::steady_clock;
using vl::test::slurp;
// Daemons and pactl are processes: polling them faster only costs CPU.
constexpr auto kPoll = std::chrono::milliseconds(20);

double seconds_to_run() {
  const char* v = std::getenv("VL_BENCH_SECONDS");
  return v ? std::max(1.0, std::atof(v)) : 20.0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---------------------------------------------------------------------------------------------
// The client, run as `idle_voice_bench --client ADDRESS [--echo]`: prints "in voice engine=TID"
// once it sits in channel 0 and ends on SIGTERM.

template <class E>
bool is(const engine::EngineEvent& e) {
  return std::holds_alternative<E>(e);
}

int client_main(const std::string& address, bool echo) {
  log::set_filter("warn");
  // Blocked before any thread starts, so every thread inherits it and sigwait takes it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto [commands, command_rx] = runtime::make_channel<engine::EngineCommand>();
  auto [event_tx, events] = runtime::make_channel<engine::EngineEvent>();
  engine::EngineStartSettings start;
  start.commands = std::move(command_rx);
  start.events = std::move(event_tx);
  start.settings.ptt_key = "Backslash";
  engine::EngineHooks hooks;
  hooks.telemetry = [](asio::any_io_executor) { return telemetry::TelemetryClient::disabled(); };
  std::atomic<pid_t> engine_tid{0};
  hooks.started = [&](const engine::EngineState&) { engine_tid = ::gettid(); };
  std::thread engine([s = std::move(start), h = std::move(hooks)]() mutable {
    engine::engine_thread_main(std::move(s), std::move(h));
  });
  pthread_setname_np(engine.native_handle(),
                     std::string(engine::kEngineThreadName.substr(0, 15)).c_str());

  // Waits for each event kind in `wanted` at least once; the last Status text on failure.
  std::string status;
  auto wait_all = [&](std::vector<std::function<bool(const engine::EngineEvent&)>> wanted) {
    const auto end = Clock::now() + 30s;
    while (!wanted.empty() && Clock::now() < end) {
      auto e = events.recv_for(100ms);
      if (!e) continue;
      if (auto* s = std::get_if<engine::ev::Status>(&*e)) status = s->text;
      std::erase_if(wanted, [&](auto& w) { return w(*e); });
    }
    return wanted.empty();
  };
  (void)commands.send(engine::cmd::Connect{address, echo ? "ear" : "idle", std::nullopt});
  bool ok = wait_all({is<engine::ev::Connected>, is<engine::ev::InputDeviceInUse>,
                      is<engine::ev::OutputDeviceInUse>});
  if (ok) {
    (void)commands.send(engine::cmd::JoinVoice{0});
    ok = wait_all({is<engine::ev::JoinedVoice>});
  }
  if (ok && echo) {
    engine::EngineSettings always_on;  // as the engine started, but always on
    always_on.ptt_mode = engine::PttMode::AlwaysOn;
    (void)commands.send(engine::cmd::ApplySettings{std::move(always_on)});
    (void)commands.send(engine::cmd::SetEcho{true});
    ok = wait_all({[](const engine::EngineEvent& e) {
      auto* s = std::get_if<engine::ev::EchoState>(&e);
      return s && s->enabled;
    }});
  }
  if (ok)
    fmt::print("in voice engine={}\n", engine_tid.load());
  else
    fmt::print("client failed: {}\n", status);
  std::fflush(stdout);
  if (ok) {
    int sig = 0;
    sigwait(&stop, &sig);
  }
  (void)commands.send(engine::cmd::Shutdown{});
  engine.join();
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// The benchmark's side.

// Variables to set in a child's environment, or to remove (nullopt).
using Env = std::map<std::string, std::optional<std::string>>;

// A child process with output to a log file; ended (SIGTERM, then SIGKILL) when destroyed.
class Child {
 public:
  // This process's environment with `env` applied (see ExecImage).
  Child(const std::vector<std::string>& argv, const Env& env, const fs::path& log) {
    vl::test::ExecImage image(argv, env);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(image.argv()[0], image.argv(), image.envp());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    if (!vl::test::eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 10s, kPoll)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string self_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// What the scheduler counted for one thread: CPU time and the times it was put on a CPU.
struct ThreadCount {
  std::string name;
  double cpu_ns = 0;
  double runs = 0;
};

std::map<pid_t, ThreadCount> count_threads(pid_t pid) {
  std::map<pid_t, ThreadCount> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ThreadCount c;
    std::ifstream comm(base + e->d_name + "/comm");
    std::getline(comm, c.name);
    std::ifstream sched(base + e->d_name + "/schedstat");
    double wait_ns = 0;
    if (sched >> c.cpu_ns >> wait_ns >> c.runs) out[std::atoi(e->d_name)] = c;
  }
  ::closedir(dir);
  return out;
}

double cpu_ns_of(pid_t pid) {
  double sum = 0;
  for (const auto& [tid, c] : count_threads(pid)) sum += c.cpu_ns;
  return sum;
}

// A test server on loopback; its control address, or empty.
std::string start_server(std::optional<Child>& server, const fs::path& dir) {
  const fs::path log = dir / "server.log";
  server.emplace(std::vector<std::string>{std::string(VL_BIN_DIR) + "/voice-lumna-test-server"},
                 Env{}, log);
  std::string address;
  vl::test::eventually(
      [&] {
        const std::string text = slurp(log);
        const auto at = text.find("ready control=");
        if (at == std::string::npos) return false;
        const auto from = at + 14;
        address = text.substr(from, text.find(' ', from) - from);
        return true;
      },
      20s, kPoll);
  return address;
}

// The client child in a voice channel; the engine thread's id, or nullopt (log in `error`).
std::optional<pid_t> start_client(std::optional<Child>& client, const std::string& address,
                                  bool echo, const Env& env, const fs::path& log,
                                  std::string& error) {
  std::vector<std::string> argv{self_path(), "--client", address};
  if (echo) argv.emplace_back("--echo");
  client.emplace(argv, env, log);
  std::optional<pid_t> engine;
  vl::test::eventually(
      [&] {
        const std::string text = slurp(log);
        if (text.find("client failed") != std::string::npos) return true;
        const auto at = text.find("in voice engine=");
        if (at == std::string::npos) return false;
        engine = std::atoi(text.c_str() + at + 16);
        return true;
      },
      40s, kPoll);
  if (!engine) error = "client not in voice: " + slurp(log).substr(0, 3000);
  return engine;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vl-idle-voice-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class Devices { PipeWire, AlsaFile };

void IdleInVoice(benchmark::State& bstate, Devices devices) {
  for (auto _ : bstate) {
    TempDir dir;
    std::unique_ptr<PipeWireServer> pipewire;
    Env env;
    if (devices == Devices::PipeWire) {
      auto started = PipeWireServer::start();
      if (!started) {
        bstate.SkipWithError(("PipeWire did not start: " + started.error()).c_str());
        return;
      }
      pipewire = std::move(*started);
      env["ALSA_CONFIG_PATH"] = std::nullopt;  // the system's: "default" is the pipewire plugin
    } else {
      const fs::path conf = dir.path() / "asound.conf";
      std::ofstream(dir.path() / "in.raw").flush();
      std::ofstream(conf) << "pcm.!default { type file slave.pcm { type null } file \""
                          << (dir.path() / "out.raw").string() << "\" infile \""
                          << (dir.path() / "in.raw").string() << "\" format \"raw\" }\n";
      env["ALSA_CONFIG_PATH"] = conf.string();
    }
    std::optional<Child> server, client;
    const std::string address = start_server(server, dir.path());
    if (address.empty()) {
      bstate.SkipWithError("the test server did not start");
      return;
    }
    std::string error;
    const auto engine = start_client(client, address, false, env, dir.path() / "client.log", error);
    if (!engine) {
      bstate.SkipWithError(error.c_str());
      return;
    }
    std::this_thread::sleep_for(2s);
    const double seconds = seconds_to_run();
    std::vector<std::pair<std::string, pid_t>> daemons;
    if (pipewire) daemons = pipewire->daemons();
    const auto before = count_threads(client->pid());
    std::map<std::string, double> daemon_before;
    for (const auto& [name, pid] : daemons) daemon_before[name] = cpu_ns_of(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = count_threads(client->pid());
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double daemon_cpu = 0;
    for (const auto& [name, pid] : daemons) daemon_cpu += cpu_ns_of(pid) - daemon_before[name];

    // Per thread, and summed by role: the engine, each audio worker, everything else (the
    // plugins' threads under PipeWire).
    double all_cpu = 0, all_runs = 0;
    std::map<std::string, std::pair<double, double>> roles;  // role -> (runs/s, cpu %)
    fmt::print("  {:>7} {:<16} {:>9} {:>7}\n", "tid", "thread", "wakes/s", "cpu %");
    for (const auto& [tid, a] : after) {
      const auto b = before.find(tid);
      if (b == before.end()) continue;
      const double runs = (a.runs - b->second.runs) / wall;
      const double cpu = (a.cpu_ns - b->second.cpu_ns) / wall / 1e7;
      all_runs += runs;
      all_cpu += cpu;
      const std::string role = tid == *engine                                            ? "engine"
                               : a.name == "audio-capture" || a.name == "audio-playback" ? a.name
                                                                                         : "other";
      roles[role].first += runs;
      roles[role].second += cpu;
      fmt::print("  {:>7} {:<16} {:>9.1f} {:>7.2f}\n", tid, a.name, runs, cpu);
    }
    bstate.counters["client_cpu_pct"] = all_cpu;
    bstate.counters["client_wakes_s"] = all_runs;
    bstate.counters["capture_wakes_s"] = roles["audio-capture"].first;
    bstate.counters["playback_wakes_s"] = roles["audio-playback"].first;
    bstate.counters["capture_cpu_pct"] = roles["audio-capture"].second;
    bstate.counters["playback_cpu_pct"] = roles["audio-playback"].second;
    bstate.counters["engine_wakes_s"] = roles["engine"].first;
    bstate.counters["engine_cpu_pct"] = roles["engine"].second;
    bstate.counters["other_wakes_s"] = roles["other"].first;
    bstate.counters["other_cpu_pct"] = roles["other"].second;
    if (pipewire) bstate.counters["daemons_cpu_pct"] = daemon_cpu / wall / 1e7;
    bstate.counters["ok"] = roles["audio-capture"].first <= 200 &&
                                    roles["audio-playback"].first <= 200 &&
                                    (devices != Devices::PipeWire || all_cpu <= 4.0)
                                ? 1
                                : 0;
  }
}
BENCHMARK_CAPTURE(IdleInVoice, pipewire, Devices::PipeWire)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(IdleInVoice, alsa_file, Devices::AlsaFile)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Finds burst onsets in what a capture stream delivers: a sample above the threshold after at
// least 100 ms below it. The onset's time is the callback's less the samples that follow it.
class OnsetDetector {
 public:
  void feed(std::span<const float> samples) {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (std::fabs(samples[i]) <= 0.1f) {
        ++quiet_;
        continue;
      }
      if (quiet_ >= 4800) {
        const auto after = std::chrono::duration<double>((samples.size() - i) / 48000.0);
        std::lock_guard lock(mutex_);
        onsets_.push_back(now - std::chrono::duration_cast<Clock::duration>(after));
      }
      quiet_ = 0;
    }
  }
  std::vector<Clock::time_point> onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  std::size_t quiet_ = 0;  // the capture worker's only
  std::mutex mutex_;
  std::vector<Clock::time_point> onsets_;
};

// The bursts heard on the mouth's monitor within [from, to), each with the first echo within
// 400 ms after it: milliseconds from one to the other.
std::vector<double> echo_delays(OnsetDetector& mouth, OnsetDetector& ear, Clock::time_point from,
                                Clock::time_point to) {
  std::vector<double> ms;
  const auto echoes = ear.onsets();
  for (const auto& said : mouth.onsets()) {
    if (said < from || said >= to) continue;
    auto it = std::find_if(echoes.begin(), echoes.end(), [&](const Clock::time_point& t) {
      return t > said && t < said + 400ms;
    });
    if (it != echoes.end())
      ms.push_back(std::chrono::duration<double, std::milli>(*it - said).count());
  }
  return ms;
}

void MouthToEar(benchmark::State& bstate) {
  // Each client starts at its own phase between its mix tick and its devices' periods, which
  // moves its latency by up to a period: the figure is the mean over several clients.
  constexpr int kClients = 6;
  constexpr auto kMeasured = 8s;
  for (auto _ : bstate) {
    TempDir dir;
    auto started = PipeWireServer::start();
    if (!started) {
      bstate.SkipWithError(("PipeWire did not start: " + started.error()).c_str());
      return;
    }
    auto& pipewire = **started;
    // The client's microphone is the monitor of a second null sink the benchmark plays into.
    pipewire.pactl({"load-module", "module-null-sink", "sink_name=vl_mouth"});
    if (!vl::test::eventually(
            [&] {
              pipewire.pactl({"set-default-source", "vl_mouth.monitor"});
              return pipewire.pactl({"info"}).second.find("Default Source: vl_mouth.monitor\n") !=
                     std::string::npos;
            },
            20s, kPoll)) {
      bstate.SkipWithError("vl_mouth.monitor did not become the default source");
      return;
    }
    std::optional<Child> server;
    const std::string address = start_server(server, dir.path());
    if (address.empty()) {
      bstate.SkipWithError("the test server did not start");
      return;
    }
    ::unsetenv("ALSA_CONFIG_PATH");
    audio::Host& host = audio::alsa_host();
    OnsetDetector mouth, ear;
    const auto ignore = [](const audio::LayerError&) {};
    // Both listening streams record a sink's monitor.
    ::setenv("PIPEWIRE_PROPS", "{ stream.capture.sink = true }", 1);
    auto heard_mouth = host.build_input_stream(
        audio::Device{"pipewire:NODE=vl_mouth"}, {1, 48000},
        [&](std::span<const float> s) { mouth.feed(s); }, ignore);
    auto heard_ear = host.build_input_stream(
        audio::Device{"pipewire:NODE=" + std::string(PipeWireServer::kSink)}, {1, 48000},
        [&](std::span<const float> s) { ear.feed(s); }, ignore);
    ::unsetenv("PIPEWIRE_PROPS");
    std::size_t played = 0;
    auto speaker = host.build_output_stream(
        audio::Device{"pipewire:NODE=vl_mouth"}, {1, 48000},
        [&](std::span<float> out) {
          for (float& s : out) {
            const std::size_t at = played++ % 24000;
            s = at < 480 ? 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                              static_cast<double>(at) / 48000.0))
                         : 0.0f;
          }
        },
        ignore);
    if (!heard_mouth || !heard_ear || !speaker || !(*heard_mouth)->play() ||
        !(*heard_ear)->play() || !(*speaker)->play()) {
      bstate.SkipWithError("the benchmark's own streams did not open");
      return;
    }
    std::vector<double> medians, all;
    for (int n = 0; n < kClients; ++n) {
      std::optional<Child> client;
      std::string error;
      if (!start_client(client, address, true, {{"ALSA_CONFIG_PATH", std::nullopt}},
                        dir.path() / "client.log", error)) {
        bstate.SkipWithError(error.c_str());
        return;
      }
      std::this_thread::sleep_for(2s);
      const auto from = Clock::now();
      std::this_thread::sleep_for(kMeasured);
      const auto ms = echo_delays(mouth, ear, from, Clock::now());
      client.reset();
      if (ms.empty()) continue;
      medians.push_back(percentile(ms, 0.5));
      all.insert(all.end(), ms.begin(), ms.end());
      fmt::print("  client {}: {} echoes, median {:.1f} ms, p10 {:.1f}, p90 {:.1f}\n", n + 1,
                 ms.size(), percentile(ms, 0.5), percentile(ms, 0.1), percentile(ms, 0.9));
    }
    speaker->reset();
    heard_mouth->reset();
    heard_ear->reset();
    double sum = 0;
    for (double m : medians) sum += m;
    bstate.counters["clients"] = static_cast<double>(medians.size());
    bstate.counters["echoes"] = static_cast<double>(all.size());
    bstate.counters["mean_of_medians_ms"] = medians.empty() ? 0.0 : sum / medians.size();
    bstate.counters["min_median_ms"] = percentile(medians, 0.0);
    bstate.counters["max_median_ms"] = percentile(medians, 1.0);
    bstate.counters["p90_ms"] = percentile(all, 0.9);
  }
}
BENCHMARK(MouthToEar)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--client") == 0)
    return client_main(argv[2], argc >= 4 && std::strcmp(argv[3], "--echo") == 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
