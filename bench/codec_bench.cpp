// Voice codec path per 10 ms frame: encode, decode, concealment, and mixing 1, 4 and 16
// senders with their decoding. Each reports allocations per frame from a counting
// global operator new ("allocs"); for mixing only the mixer's own calls are counted, not
// the copies of the incoming payloads that the benchmark makes.
//
// Encode and decode run against raw libopus in the same run: every iteration codes the same
// frame once through our wrapper and once through a second libopus state set up the same way
// (which goes first alternates), so both see identical input and identical codec state. The
// reported time is the wrapper's; "raw_us" is libopus's, "ratio" wrapper over raw.
// Target: ratio <= 1.05 for both.

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "vl/client_core/decoder.hpp"
#include "vl/client_core/encoder.hpp"
#include "vl/client_core/mixer.hpp"
#include "vl/testing/alloc_counter.hpp"

namespace {

using namespace vl::client_core;
using vl::test::g_allocations;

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

using Clock = std::chrono::steady_clock;
constexpr int kFrameSize = static_cast<int>(kFrameSamples);

// Times `ours` and `raw` once each per iteration, in alternating order, and reports the
// wrapper's time as the iteration's. Whichever goes second runs warmer, so each two
// iterations (one of each order) give one ratio of their sums; "ratio" is the median of
// those, which a call preempted on a busy machine does not move. Allocations count the
// wrapper's calls only.
template <class Ours, class Raw>
void run_against_raw(benchmark::State& state, Ours&& ours, Raw&& raw) {
  double raw_s = 0;
  long allocations = 0;
  std::vector<double> ratios;
  ratios.reserve(1 << 20);
  bool ours_first = true;
  double pair_ours = 0;
  double pair_raw = 0;
  std::size_t f = 0;
  for (auto _ : state) {
    double t_ours = 0;
    double t_raw = 0;
    for (int pass = 0; pass < 2; ++pass) {
      if ((pass == 0) == ours_first) {
        const long before = g_allocations.load();
        const auto t0 = Clock::now();
        ours(f);
        t_ours = std::chrono::duration<double>(Clock::now() - t0).count();
        allocations += g_allocations.load() - before;
      } else {
        const auto t0 = Clock::now();
        raw(f);
        t_raw = std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
    state.SetIterationTime(t_ours);
    raw_s += t_raw;
    pair_ours += t_ours;
    pair_raw += t_raw;
    if (!ours_first) {
      if (pair_raw > 0 && ratios.size() < ratios.capacity()) ratios.push_back(pair_ours / pair_raw);
      pair_ours = pair_raw = 0;
    }
    ours_first = !ours_first;
    f = (f + 1) % kFrames;
  }
  report_allocations(state, allocations);
  state.counters["raw_us"] = benchmark::Counter(raw_s * 1e6, benchmark::Counter::kAvgIterations);
  if (!ratios.empty()) {
    auto mid = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
    std::nth_element(ratios.begin(), mid, ratios.end());
    state.counters["ratio"] = *mid;
  }
}

// A libopus encoder with the wrapper's settings, for the baseline.
struct RawEncoder {
  OpusEncoder* state;
  RawEncoder() {
    int err = 0;
    state = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(state, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(state, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(state, OPUS_SET_PACKET_LOSS_PERC(10));
  }
  ~RawEncoder() { opus_encoder_destroy(state); }
};

struct RawDecoder {
  OpusDecoder* state;
  RawDecoder() {
    int err = 0;
    state = opus_decoder_create(48000, 1, &err);
  }
  ~RawDecoder() { opus_decoder_destroy(state); }
};

void BM_Encode(benchmark::State& state) {
  const auto signal = voice_signal();
  auto encoder = new_voice_encoder();
  RawEncoder raw;
  std::array<std::uint8_t, kMaxPacketBytes> out{};
  std::array<std::uint8_t, kMaxPacketBytes> raw_out{};
  run_against_raw(
      state,
      [&](std::size_t f) {
        auto n = encode_voice_frame(
            *encoder, std::span(signal).subspan(f * kFrameSamples, kFrameSamples), out);
        benchmark::DoNotOptimize(n);
      },
      [&](std::size_t f) {
        const opus_int32 n =
            opus_encode_float(raw.state, signal.data() + f * kFrameSamples, kFrameSize,
                              raw_out.data(), static_cast<opus_int32>(raw_out.size()));
        benchmark::DoNotOptimize(n);
      });
  if (out != raw_out) state.SkipWithError("the wrapper's packet differs from libopus's");
}
BENCHMARK(BM_Encode)->UseManualTime();

void BM_Decode(benchmark::State& state) {
  const auto packets = encoded_packets();
  auto decoder = new_voice_decoder();
  RawDecoder raw;
  std::array<float, kFrameSamples> out{};
  std::array<float, kFrameSamples> raw_out{};
  run_against_raw(
      state,
      [&](std::size_t f) {
        auto n = decoder->decode(packets[f], out);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
      },
      [&](std::size_t f) {
        const int n = opus_decode_float(raw.state, packets[f].data(),
                                        static_cast<opus_int32>(packets[f].size()), raw_out.data(),
                                        kFrameSize, 0);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
      });
  if (out != raw_out) state.SkipWithError("the wrapper's samples differ from libopus's");
}
BENCHMARK(BM_Decode)->UseManualTime();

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
      (void)mixer.push_packet({packets[seq % kFrames], id, seq}, MixerClock::time_point{});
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
    for (auto& p : arrived) (void)mixer.push_packet(std::move(p), MixerClock::time_point{});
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
