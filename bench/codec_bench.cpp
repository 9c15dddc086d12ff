// Voice codec path per 10 ms frame: encode, decode, concealment, and mixing 1, 4 and 16
// senders with their decoding. Each reports allocations per frame from a counting
// global operator new ("allocs"); for mixing only the mixer's own calls are counted, not
// the copies of the incoming payloads that the benchmark makes.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "support/alloc_counter.hpp"
#include "vl/client_core/decoder.hpp"
#include "vl/client_core/encoder.hpp"
#include "vl/client_core/mixer.hpp"

namespace {

using namespace vl::client_core;
using vl::client_core::testing::g_allocations;

constexpr std::size_t kFrames = 200;  // 2 s of signal, cycled

// Voice-like input: a few harmonics with a slow level change and a little noise.
std::vector<float> voice_signal() {
  std::vector<float> out(kFrames * kFrameSamples);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    const double env = 0.5 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t);
    double s = 0;
    for (int h = 1; h <= 4; ++h) s += std::sin(2 * std::numbers::pi * 180 * h * t) / h;
    out[i] = static_cast<float>(0.25 * env * s) + noise(rng);
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> encoded_packets() {
  const auto signal = voice_signal();
  auto encoder = new_voice_encoder();
  std::vector<std::vector<std::uint8_t>> packets;
  std::array<std::uint8_t, kMaxPacketBytes> buf{};
  for (std::size_t f = 0; f < kFrames; ++f) {
    auto n = encode_voice_frame(*encoder,
                                std::span(signal).subspan(f * kFrameSamples, kFrameSamples), buf);
    packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return packets;
}

void report_allocations(benchmark::State& state, long allocations) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_Encode(benchmark::State& state) {
  const auto signal = voice_signal();
  auto encoder = new_voice_encoder();
  std::array<std::uint8_t, kMaxPacketBytes> out{};
  std::size_t f = 0;
  const long before = g_allocations.load();
  for (auto _ : state) {
    auto n = encode_voice_frame(*encoder,
                                std::span(signal).subspan(f * kFrameSamples, kFrameSamples), out);
    benchmark::DoNotOptimize(n);
    f = (f + 1) % kFrames;
  }
  report_allocations(state, g_allocations.load() - before);
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  const auto packets = encoded_packets();
  auto decoder = new_voice_decoder();
  std::array<float, kFrameSamples> out{};
  std::size_t f = 0;
  const long before = g_allocations.load();
  for (auto _ : state) {
    auto n = decoder->decode(packets[f], out);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    f = (f + 1) % kFrames;
  }
  report_allocations(state, g_allocations.load() - before);
}
BENCHMARK(BM_Decode);

// Concealment as the jitter buffer uses it: at most five frames after a decoded one.
void BM_Conceal(benchmark::State& state) {
  const auto packets = encoded_packets();
  auto decoder = new_voice_decoder();
  std::array<float, kFrameSamples> out{};
  std::size_t f = 0;
  int run = 0;
  const long before = g_allocations.load();
  for (auto _ : state) {
    if (run == kMaxConcealedRun) {
      state.PauseTiming();
      (void)decoder->decode(packets[f], out);
      f = (f + 1) % kFrames;
      run = 0;
      state.ResumeTiming();
    }
    auto n = decoder->conceal(out);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    ++run;
  }
  report_allocations(state, g_allocations.load() - before);
}
BENCHMARK(BM_Conceal);

// One tick: every sender's packet arrives and one frame is mixed (decoding included).
void BM_Mix(benchmark::State& state) {
  const auto senders = static_cast<std::uint32_t>(state.range(0));
  const auto packets = encoded_packets();
  Mixer mixer(2);
  std::array<float, kFrameSamples> out{};
  std::uint32_t seq = 0;
  auto push_all = [&] {
    for (std::uint32_t id = 0; id < senders; ++id) {
      (void)mixer.push_packet({packets[seq % kFrames], id, seq});
    }
    ++seq;
  };
  // Known senders, buffers at their working depth.
  for (int i = 0; i < 3; ++i) push_all();
  (void)mixer.mix(out);

  long mixer_allocations = 0;
  std::uint32_t active = 0;
  for (auto _ : state) {
    // The payload copies stand in for the receive path and are not counted.
    std::vector<vl::protocol::VoicePacket> arrived;
    arrived.reserve(senders);
    for (std::uint32_t id = 0; id < senders; ++id) {
      arrived.push_back({packets[seq % kFrames], id, seq});
    }
    ++seq;
    const long before = g_allocations.load();
    for (auto& p : arrived) (void)mixer.push_packet(std::move(p));
    active = mixer.mix(out).value_or(0);
    mixer_allocations += g_allocations.load() - before;
    benchmark::DoNotOptimize(out.data());
  }
  if (active != senders) state.SkipWithError("not every sender was heard");
  report_allocations(state, mixer_allocations);
}
BENCHMARK(BM_Mix)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
