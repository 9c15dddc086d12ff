// Cost of the audio device layer on the plugin fixture (file-backed devices paced by the layer):
//   BM_CaptureAndPlayback  process CPU per second of one capture plus one playback stream at
//                          48 kHz, with the engine's side (drain frames, queue 480 samples per
//                          10 ms) on the main thread; the same loop without streams is the
//                          baseline. Target: <= 1 % of a core above the baseline.
//   BM_PlaybackLatency     time from a sample queued on an idle stream to the moment the layer
//                          hands it to the device, plus the device buffer the layer keeps full.
//   BM_CaptureHandOff      the data callback's side for 10 ms stereo periods (mix-down, cut, send
//                          on the frame channel) and the engine taking the frames, `backlog`
//                          periods at a time: allocations per frame in steady state (target 0).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "vl/audio/capture.hpp"
#include "vl/audio/playback.hpp"
#include "vl/testing/alloc_counter.hpp"

namespace {

using vl::test::t_allocations;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path g_dir;

// Must run before alsa-lib loads its configuration.
void install_fixture() {
  std::string tmpl = (fs::temp_directory_path() / "vl-audio-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  // Ten seconds of a quiet ramp so capture reads real data the whole run.
  {
    std::ofstream in(g_dir / "in.raw", std::ios::binary);
    std::vector<float> samples(480000);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = 0.001f * static_cast<float>(i % 100);
    in.write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  // Captured and played data go to /dev/null, so the figures show the layer rather than the
  // file system.
  std::ofstream(g_dir / "asound.conf")
      << "pcm.pipewire { type file slave.pcm { type null } file \"/dev/null\" infile \""
      << (g_dir / "in.raw").string() << "\" format \"raw\" hint { show on } }\n"
      << "pcm.sink { type file slave.pcm { type null } file \"/dev/null\" format \"raw\""
      << " hint { show on } }\n";
  ::setenv("ALSA_CONFIG_PATH", (g_dir / "asound.conf").c_str(), 1);
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long context_switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// streams: 0 = the engine-side loop alone (the baseline), 1 = capture and playback,
// 2 = capture only, 3 = playback only.
void BM_CaptureAndPlayback(benchmark::State& state) {
  const bool streams = state.range(0) != 0;
  const auto wall = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    std::optional<vl::audio::CaptureStream> capture;
    std::optional<vl::audio::PlaybackStream> playback;
    auto queue = std::make_shared<vl::audio::PlaybackQueue>();
    if (streams) {
      auto c = vl::audio::open_capture_explicit("pipewire");
      auto p = vl::audio::open_playback_explicit("sink");
      if (!c || !p) {
        state.SkipWithError("cannot open the fixture devices");
        return;
      }
      if (state.range(0) != 3) capture = std::move(*c);
      if (state.range(0) != 2) {
        playback = std::move(*p);
        queue = playback->queue;
      }
    }
    std::vector<float> mix(480, 0.01f);
    std::size_t frames = 0;
    const double cpu0 = process_cpu_seconds();
    const long switches0 = context_switches();
    const auto t0 = Clock::now();
    for (auto tick = t0; tick < t0 + wall; tick += 10ms) {
      std::this_thread::sleep_until(tick);
      if (capture)
        while (capture->frames.try_recv()) ++frames;
      queue->push(mix);
    }
    const double cpu = process_cpu_seconds() - cpu0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / seconds;
    state.counters["switches_per_s"] =
        static_cast<double>(context_switches() - switches0) / seconds;
    state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
  }
}
BENCHMARK(BM_CaptureAndPlayback)
    ->ArgNames({"streams", "seconds"})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Args({2, 4})
    ->Args({3, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The playback callback of the real stream, watched: notes when a marker sample leaves the queue.
void BM_PlaybackLatency(benchmark::State& state) {
  using vl::audio::PlaybackQueue;
  auto queue = std::make_shared<PlaybackQueue>();
  std::atomic<std::int64_t> taken_ns{0};
  constexpr float kMarker = 0.75f;
  auto stream = vl::audio::alsa_host().build_output_stream(
      vl::audio::Device{"sink"}, {1, 48000},
      [&, queue](std::span<float> buffer) {
        vl::audio::playback_callback(*queue, 1, buffer);
        if (std::find(buffer.begin(), buffer.end(), kMarker) != buffer.end())
          taken_ns.store(Clock::now().time_since_epoch().count());
      },
      vl::audio::on_output_stream_error);
  if (!stream || !(*stream)->play()) {
    state.SkipWithError("cannot open the fixture device");
    return;
  }
  std::this_thread::sleep_for(100ms);  // past the first buffer fill
  std::mt19937 rng(7);
  std::vector<double> samples;
  // A whole frame, as the engine's tick pushes: a shorter push would have the callback wait for
  // the rest of its period.
  std::vector<float> marker(vl::audio::kPeriodFrames, 0.0f);
  marker[0] = kMarker;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
    taken_ns.store(0);
    const auto pushed = Clock::now();
    queue->push(marker);
    while (taken_ns.load() == 0) std::this_thread::sleep_for(100us);
    const double s =
        static_cast<double>(taken_ns.load() - pushed.time_since_epoch().count()) * 1e-9;
    state.SetIterationTime(s);
    samples.push_back(s);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["queue_to_device_ms_median"] = 1e3 * samples[samples.size() / 2];
  state.counters["queue_to_device_ms_max"] = 1e3 * samples.back();
  state.counters["device_buffer_ms"] = 1e3 * vl::audio::kBufferFrames / 48000.0;
}
BENCHMARK(BM_PlaybackLatency)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CaptureHandOff(benchmark::State& state) {
  const auto backlog = static_cast<std::size_t>(state.range(0));
  vl::audio::Chunker chunker;
  auto [frames_tx, frames_rx] = vl::runtime::make_channel<vl::audio::Frame>();
  const std::vector<float> period(2 * vl::audio::kFrameSamples, 0.25f);
  const auto cycle = [&] {
    for (std::size_t i = 0; i < backlog; ++i)
      vl::audio::capture_callback(chunker, frames_tx, 2, period);
    while (frames_rx.try_recv()) {
    }
  };
  for (int i = 0; i < 100; ++i) cycle();  // warm-up: the pool and the queue at their size
  const long before = t_allocations;
  std::size_t frames = 0;
  for (auto _ : state) {
    cycle();
    frames += backlog;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["allocs_per_frame"] =
      static_cast<double>(t_allocations - before) / static_cast<double>(frames);
}
BENCHMARK(BM_CaptureHandOff)->Arg(1)->Arg(4);

}  // namespace

int main(int argc, char** argv) {
  install_fixture();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
