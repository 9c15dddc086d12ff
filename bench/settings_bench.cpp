// Settings file costs on the interface thread: a save on every change while a slider is dragged
// (target p99 <= 1 ms) and the load of a full file at start (target <= 100 us). Baselines in the
// same run: rewriting the file in place (what replace-by-rename adds) and parsing the text alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>
#include <vl/engine/config.hpp>

namespace {

using vl::engine::ClientConfig;
using vl::engine::ConfigFile;

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vl-settings-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path file(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

ClientConfig full_config() {
  ClientConfig config;
  config.server = "voice.example.org:5000";
  config.name = "Anna Lindqvist";
  config.ptt_mode = vl::engine::PttMode::PushToTalk;
  config.ptt_key = "KeyV";
  config.input_device = "alsa_input.usb-Blue_Microphones_Yeti-00.analog-stereo";
  config.output_device = "alsa_output.pci-0000_00_1f.3.analog-stereo";
  config.presence_manual = vl::protocol::Presence::Dnd;
  config.afk_idle_seconds = 600;
  config.global_hotkey_enabled = true;
  config.client_token_hex = "0123456789abcdef0123456789abcdef";
  return config;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <class F>
void timed(benchmark::State& state, F&& body) {
  std::vector<double> us;
  us.reserve(20000);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    us.push_back(took.count() * 1e6);
    state.SetIterationTime(took.count());
  }
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}

// A slider drag: every save holds a slightly different threshold.
void BM_SaveConfig(benchmark::State& state) {
  TempDir dir;
  ConfigFile file(dir.file("config.toml"));
  ClientConfig config = full_config();
  int step = 0;
  timed(state, [&] {
    config.vad_threshold = 0.001f * static_cast<float>(++step % 100);
    file.save(config);
  });
}
BENCHMARK(BM_SaveConfig)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

// Baseline: the same bytes written over the file in place (no temporary file, no rename).
void BM_SaveConfigInPlaceBaseline(benchmark::State& state) {
  TempDir dir;
  const auto path = dir.file("config.toml");
  ClientConfig config = full_config();
  int step = 0;
  timed(state, [&] {
    config.vad_threshold = 0.001f * static_cast<float>(++step % 100);
    const auto text = vl::engine::render_config(config);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, text->data(), text->size()));
    ::close(fd);
  });
}
BENCHMARK(BM_SaveConfigInPlaceBaseline)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5000);

void BM_LoadConfig(benchmark::State& state) {
  TempDir dir;
  ConfigFile file(dir.file("config.toml"));
  file.save(full_config());
  timed(state, [&] { benchmark::DoNotOptimize(file.load()); });
}
BENCHMARK(BM_LoadConfig)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

// Baseline: the parse of the same text, without the file.
void BM_ParseConfigTextBaseline(benchmark::State& state) {
  const auto text = vl::engine::render_config(full_config());
  timed(state, [&] { benchmark::DoNotOptimize(vl::engine::parse_config(*text)); });
}
BENCHMARK(BM_ParseConfigTextBaseline)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
