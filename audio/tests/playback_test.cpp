#include "vl/audio/playback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <thread>

#include "support/fake_host.hpp"
#include "vl/runtime/log.hpp"
#include "vl/testing/run.hpp"

namespace vl::audio {
namespace {

using test::config_failure;
using test::ConfigCase;
using test::expect_config_choices;
using test::f32;
using test::FakeDevice;
using test::FakeHost;
constexpr std::string_view kTarget = "voice_lumna_audio::playback";

std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(ChoosePlaybackConfig, PrefersMonoThenStereo) {
  const ConfigCase cases[] = {
      {"mono and stereo", {{f32(2), f32(1)}}, 1},
      {"stereo only", {{f32(2)}}, 2},
      {"wide stereo range", {{f32(2, 44100, 96000)}}, 2},
      {"mono misses 48000", {{f32(1, 8000, 44100), f32(2, 48000, 192000)}}, 2},
      {"mono not float", {{ConfigRange{SampleFormat::I16, 1, 48000, 48000}, f32(2)}}, 2},
      {"six channels only",
       {{f32(6)}},
       std::unexpected("device dev does not support 48000 Hz f32 output")},
      {"no float",
       {{ConfigRange{SampleFormat::I32, 1, 8000, 96000}}},
       std::unexpected("device dev does not support 48000 Hz f32 output")},
      {"configs fail", config_failure("snd_pcm_open: busy"),
       std::unexpected("listing the supported stream configurations failed: snd_pcm_open: busy")},
  };
  expect_config_choices(choose_playback_config, cases);
}

TEST(PlaybackCallback, CopiesEachSampleToEveryChannel) {
  struct Case {
    const char* label;
    std::size_t queued;
    std::uint16_t channels;
    std::size_t buffer;
    std::vector<float> expected_head;  // the first samples of the filled buffer
    std::size_t taken;                 // samples taken from the queue
    std::uint64_t underruns;           // callbacks that found too few samples
  };
  const Case cases[] = {
      {"stereo 960 takes 480", 1000, 2, 960, {1, 1, 2, 2, 3, 3}, 480, 0},
      {"mono", 1000, 1, 480, {1, 2, 3}, 480, 0},
      {"exactly enough", 480, 1, 480, {1, 2, 3}, 480, 0},
      {"empty queue", 0, 2, 960, {0, 0, 0, 0}, 0, 1},
      {"100 queued then zeros", 100, 1, 480, {1, 2}, 100, 1},
  };
  for (const auto& c : cases) {
    PlaybackQueue queue;
    queue.push(ramp(c.queued));
    std::vector<float> buffer(c.buffer, 9.0f);
    playback_callback(queue, c.channels, buffer);
    EXPECT_EQ(queue.size(), c.queued - c.taken) << c.label;
    EXPECT_EQ(queue.underruns(), c.underruns) << c.label;
    EXPECT_TRUE(std::equal(c.expected_head.begin(), c.expected_head.end(), buffer.begin()))
        << c.label;
    for (std::size_t i = c.taken * c.channels; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], 0.0f) << c.label << " at " << i;
    for (std::size_t i = 0; i < c.taken * c.channels; ++i)
      ASSERT_EQ(buffer[i], static_cast<float>(i / c.channels + 1)) << c.label << " at " << i;
  }
}

TEST(PlaybackCallback, LeavesATrailingPartialGroupAlone) {
  PlaybackQueue queue;
  queue.push(ramp(10));
  std::vector<float> buffer(7, 9.0f);
  playback_callback(queue, 2, buffer);
  EXPECT_THAT(buffer, ::testing::ElementsAre(1, 1, 2, 2, 3, 3, 9));
  EXPECT_EQ(queue.size(), 7u);
}

// The stream's callback waits for a tick the engine is late with, but not for ever: a producer
// that never comes leaves the rest of the period silent.
TEST(PlaybackCallback, WaitsForALateTickOnlyUntilItsDeadline) {
  PlaybackQueue queue;
  queue.push(std::vector<float>(480, 0.5f));
  std::vector<float> buffer(960, 9.0f);
  playback_callback(queue, 2, buffer);
  queue.push(ramp(100));
  playback_callback(queue, 2, buffer);
  EXPECT_EQ(queue.waits(), 1u);
  EXPECT_EQ(queue.underruns(), 1u);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], i < 200 ? static_cast<float>(i / 2 + 1) : 0.0f) << i;
}

TEST(PlaybackQueue, DropsTheOldestBeyond200ms) {
  PlaybackQueue queue;
  for (int tick = 0; tick < 25; ++tick) queue.push(ramp(480, 1.0f + 480.0f * tick));
  ASSERT_EQ(queue.size(), kPlaybackQueueLimit);
  std::vector<float> out(3);
  queue.fill(out, 1);
  // 25 ticks = 12000 samples; the first 2400 were dropped.
  EXPECT_THAT(out, ::testing::ElementsAre(2401, 2402, 2403));

  PlaybackQueue big;
  big.push(ramp(kPlaybackQueueLimit + 5));
  EXPECT_EQ(big.size(), kPlaybackQueueLimit);
  big.fill(out, 1);
  EXPECT_THAT(out, ::testing::ElementsAre(6, 7, 8));
}

TEST(PlaybackQueue, WrapsAroundItsRing) {
  PlaybackQueue queue;
  std::vector<float> sink(9000);
  std::vector<float> got(480);
  for (int round = 0; round < 3; ++round) {
    queue.push(ramp(9000, 1.0f + round));
    queue.fill(sink, 1);
    EXPECT_EQ(sink.front(), 1.0f + round);
    EXPECT_EQ(sink.back(), 9000.0f + round);
    // Drained: the next callback plays silence (and no standing delay builds up to be shed).
    queue.fill(got, 1);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float x) { return x == 0.0f; }));
  }
  EXPECT_EQ(queue.size(), 0u);
}

// The mix tick appends 480 samples every 480 device samples; the device takes `buffer` samples
// (`channels` per group) per callback. `standing` samples wait ahead of the first tick.
struct ShedCase {
  const char* label;
  std::size_t standing;
  std::uint16_t channels;
  std::size_t buffer;
  std::size_t
      late_tick;  // 1-based tick that comes just after its callback instead of before; 0: none
  std::size_t callbacks;
  std::size_t window_min;  // smallest count left in the window ending at `shed_after`
  std::size_t shed_after;  // the callback after which the count drops; 0: it never does
  std::size_t later_min;   // smallest count left after that (without a shed: in the last window)
  std::size_t margin = kShedKeep;  // what the producer asks the shed to leave
};

// What a run of callbacks left queued after each of them, and how many played a gap.
struct DeviceRun {
  std::vector<std::size_t> left;
  std::size_t underruns = 0;
};

DeviceRun run_device(const ShedCase& c) {
  PlaybackQueue queue;
  queue.set_margin(c.margin);
  queue.push(std::vector<float>(c.standing, 0.25f));
  const std::vector<float> frame(480, 0.5f);
  std::vector<float> buffer(c.buffer);
  const std::size_t groups = c.buffer / c.channels;
  DeviceRun run;
  std::size_t played = 0;
  std::size_t ticks = 0;
  for (std::size_t n = 0; n < c.callbacks; ++n) {
    bool late = false;
    while (ticks * 480 <= played) {
      if (ticks + 1 == c.late_tick && !late) {
        late = true;
        break;
      }
      queue.push(frame);
      ++ticks;
    }
    playback_callback(queue, c.channels, buffer);
    // Every sample of the stream is loud: a silent one is a gap the device played.
    if (std::find(buffer.begin(), buffer.end(), 0.0f) != buffer.end()) ++run.underruns;
    run.left.push_back(queue.size());
    played += groups;
    if (late) {
      queue.push(frame);
      ++ticks;
    }
  }
  return run;
}

TEST(PlaybackQueue, ShedsStandingDelayAfterAFullWindow) {
  const ShedCase cases[] = {
      {"nothing left after each callback: nothing to shed", 0, 1, 480, 0, 200, 0, 0, 0},
      {"one frame left after each callback is the margin: kept", 480, 1, 480, 0, 200, 480, 0, 480},
      {"two frames left: one shed at the 51st callback", 960, 1, 480, 0, 150, 960, 50, 480},
      {"five frames left: four shed at once", 2400, 1, 480, 0, 150, 2400, 50, 480},
      {"stereo buffers count groups, not samples", 960, 2, 960, 0, 150, 960, 50, 480},
      {"a late tick in the first window defers the shed to the second", 960, 1, 480, 20, 150, 960,
       100, 480},
      {"5 ms callbacks: the smallest count left less 480 goes", 1200, 1, 240, 0, 300, 1200, 100,
       480},
      {"5 ms callbacks that leave 720 half the time are left alone", 720, 1, 240, 0, 300, 720, 0,
       720},
      // A producer timed just ahead of the device asks for no margin.
      {"no margin: the frame left after each callback goes", 480, 1, 480, 0, 150, 480, 50, 0, 0},
      {"no margin: three frames go at once", 1440, 1, 480, 0, 150, 1440, 50, 0, 0},
      {"no margin, 5 ms callbacks: what stays at every one goes", 720, 1, 240, 0, 300, 720, 100, 0,
       0},
      {"no margin, 5 ms callbacks: less than a frame stays, left alone", 240, 1, 240, 0, 300, 240,
       0, 240, 0},
      // The shed never takes the frame the device is about to play: the tick late at the very
      // callback that sheds keeps the stream going, and the next window sheds instead.
      {"no margin: a tick late at the shedding callback", 480, 1, 480, 51, 200, 480, 150, 0, 0},
  };
  for (const auto& c : cases) {
    const auto run = run_device(c);
    const auto& left = run.left;
    const auto window = static_cast<long>(24000 / (c.buffer / c.channels));  // 500 ms of callbacks
    const auto split = static_cast<long>(c.shed_after == 0 ? left.size() : c.shed_after);
    EXPECT_EQ(*std::min_element(left.begin() + split - window, left.begin() + split), c.window_min)
        << c.label;
    const auto later = c.shed_after == 0 ? left.end() - window : left.begin() + split;
    EXPECT_EQ(*std::min_element(later, left.end()), c.later_min) << c.label;
    EXPECT_EQ(run.underruns, 0u) << c.label;
  }
}

// Once standing delay has been shed, the frame kept is what covers a tick that wakes up a little
// after the device: such a tick costs no underrun, right after the shed or long after it.
// `window_min` here is the smallest count left in the ten callbacks before the late tick's
// callback (0-based `shed_after`).
TEST(PlaybackQueue, AShedKeepsTheMarginForALateTick) {
  const ShedCase cases[] = {
      {"late tick long after the shed", 960, 1, 480, 120, 200, 480, 119, 480},
      {"late tick at the first callback after the shed", 960, 1, 480, 51, 200, 960, 50, 480},
      {"late tick after a shed of four frames", 2400, 1, 480, 80, 200, 480, 79, 480},
      {"late tick with 5 ms callbacks", 1200, 1, 240, 160, 400, 480, 318, 480},
      {"late tick with stereo buffers", 960, 2, 960, 120, 200, 480, 119, 480},
  };
  for (const auto& c : cases) {
    const auto run = run_device(c);
    const auto& left = run.left;
    const auto late = left.begin() + static_cast<long>(c.shed_after);
    EXPECT_EQ(*std::min_element(late - 10, late), c.window_min) << c.label;
    EXPECT_EQ(run.underruns, 0u) << c.label;
    // The frame the late tick used is made up, and nothing more stands after the last callbacks.
    EXPECT_EQ(*std::min_element(left.end() - 10, left.end()), c.later_min) << c.label;
  }
}

// The device's timing as its timed callbacks show it: each comes at its period start or later,
// never earlier, so the one earliest against the grid of the latest shows where the grid lies.
TEST(PlaybackQueue, TellsWhenTheDeviceTakesItsPeriods) {
  using namespace std::chrono_literals;
  using std::chrono::microseconds;
  const PlaybackClock::time_point t0{std::chrono::hours(1)};
  struct Callback {
    std::size_t groups;
    std::optional<microseconds>
        late;  // after the start of its 10 ms (or 5 ms) period; none: untimed
  };
  struct Case {
    const char* label;
    std::vector<Callback> callbacks;      // the n-th at period n
    std::optional<microseconds> on_time;  // from t0
    std::size_t groups;
    microseconds period;
  };
  const auto steady = [](std::size_t n, std::size_t groups, std::optional<microseconds> late) {
    return std::vector<Callback>(n, Callback{groups, late});
  };
  const auto with = [](std::vector<Callback> v, std::size_t at, Callback c) {
    v[at] = c;
    return v;
  };
  const std::vector<Case> cases = {
      {"fifteen callbacks are not enough", steady(15, 480, 0us), std::nullopt, 0, 0us},
      {"sixteen on time", steady(16, 480, 0us), 150000us, 480, 10000us},
      {"all 300 us late", steady(16, 480, 300us), 150300us, 480, 10000us},
      {"the latest late: the grid stays", with(steady(16, 480, 0us), 15, {480, 3000us}), 150000us,
       480, 10000us},
      {"one on time among late ones shows the grid", with(steady(16, 480, 1000us), 4, {480, 0us}),
       150000us, 480, 10000us},
      {"one 6 ms late reads as 4 ms early: the grid errs early",
       with(steady(16, 480, 0us), 7, {480, 6000us}), 146000us, 480, 10000us},
      {"a new size starts again", with(steady(16, 480, 0us), 15, {240, 0us}), std::nullopt, 0, 0us},
      {"untimed callbacks tell nothing", steady(16, 480, std::nullopt), std::nullopt, 0, 0us},
      {"5 ms periods", steady(16, 240, 100us), 75100us, 240, 5000us},
  };
  for (const auto& c : cases) {
    PlaybackQueue queue;
    for (std::size_t n = 0; n < c.callbacks.size(); ++n) {
      const Callback& cb = c.callbacks[n];
      std::vector<float> out(cb.groups);
      const auto period = microseconds(cb.groups * 1000 / 48);
      std::optional<PlaybackClock::time_point> at;
      if (cb.late) at = t0 + period * static_cast<long>(n) + *cb.late;
      queue.fill(out, 1, at);
    }
    const auto timing = queue.device_timing();
    ASSERT_EQ(timing.has_value(), c.on_time.has_value()) << c.label;
    if (!timing) continue;
    EXPECT_EQ(timing->on_time, t0 + *c.on_time) << c.label;
    EXPECT_EQ(timing->groups, c.groups) << c.label;
    EXPECT_EQ(timing->period(), c.period) << c.label;
  }
}

TEST(PlaybackQueue, ShedsASilentStretchBeforeTheOldestSamples) {
  struct Case {
    const char* label;
    std::size_t silent50;  // how many of the first samples of tick 50's frame are `quiet`
    float quiet;
    float played_at_51;  // what the 51st callback plays first
  };
  const Case cases[] = {
      {"a silent frame is cut, the older voice plays", 480, 0.0f, 49.0f},
      {"near silence counts as silence", 480, 0.0004f, 49.0f},
      {"a quiet but audible frame is not silence", 480, 0.002f, 0.002f},
      {"a silent stretch too short: the oldest go", 240, 0.0f, 0.0f},
      {"no silence: the oldest go", 0, 0.0f, 50.0f},
  };
  for (const auto& c : cases) {
    PlaybackQueue queue;
    // Two frames of standing delay ahead of the ticks: one more than the margin.
    queue.push(std::vector<float>(960, 0.25f));
    std::vector<float> out(480);
    for (int tick = 1; tick <= 51; ++tick) {
      std::vector<float> frame(480, static_cast<float>(tick));
      if (tick == 50) std::fill_n(frame.begin(), c.silent50, c.quiet);
      queue.push(frame);
      ASSERT_EQ(queue.size(), 1440u) << c.label;
      queue.fill(out, 1);
      if (tick < 51) {
        ASSERT_EQ(queue.size(), 960u) << c.label;
      }
    }
    EXPECT_EQ(out.front(), c.played_at_51) << c.label;
    EXPECT_EQ(queue.size(), 480u) << c.label;
  }
}

// A deadline well beyond any wait a passing run makes: a callback that waits for it when it
// should not, or whose producer never comes, still returns in seconds and fails its checks.
PlaybackClock::time_point in_a_while() {
  return PlaybackClock::now() + std::chrono::seconds(5);
}

// A queue whose producer is feeding it: one frame pushed and played.
void feed_one_frame(PlaybackQueue& queue) {
  queue.push(std::vector<float>(480, 0.5f));
  std::vector<float> out(480);
  queue.fill(out, 1);
}

// Fills `out` with a deadline seconds away while another thread, once the fill has begun to
// wait, pushes `pieces` one after the other. The fill returns only once its samples are there.
void fill_while_producer_pushes(PlaybackQueue& queue, std::span<float> out, unsigned channels,
                                std::optional<PlaybackClock::time_point> at,
                                const std::vector<std::vector<float>>& pieces) {
  const auto waits = queue.waits();
  std::thread producer([&] {
    // Without a wait to join, the pieces still come, too late for this fill.
    (void)vl::test::eventually([&] { return queue.waits() > waits; });
    for (const auto& piece : pieces) queue.push(piece);
  });
  queue.fill(out, channels, at, in_a_while());
  producer.join();
}

TEST(PlaybackQueue, AWaitingCallbackPlaysWhatTheProducerPushesMeanwhile) {
  struct Case {
    const char* label;
    std::size_t queued;               // of the ramp, pushed before the callback
    std::vector<std::size_t> pieces;  // the rest of the ramp, pushed while it waits
    unsigned channels;
    std::size_t buffer;
    std::size_t left;  // samples left queued after it
  };
  const Case cases[] = {
      {"the late tick's frame", 0, {480}, 1, 480, 0},
      {"part queued, the rest in two pushes", 100, {200, 180}, 1, 480, 0},
      {"stereo takes 480 groups", 0, {480}, 2, 960, 0},
      {"more than it takes arrives at once", 240, {480}, 1, 480, 240},
  };
  for (const auto& c : cases) {
    PlaybackQueue queue;
    feed_one_frame(queue);
    const std::size_t total = std::accumulate(c.pieces.begin(), c.pieces.end(), c.queued);
    const auto all = ramp(total);
    queue.push(std::span(all).first(c.queued));
    std::vector<std::vector<float>> pieces;
    for (std::size_t from = c.queued; std::size_t n : c.pieces) {
      pieces.emplace_back(all.begin() + static_cast<long>(from),
                          all.begin() + static_cast<long>(from + n));
      from += n;
    }
    std::vector<float> out(c.buffer, 9.0f);
    fill_while_producer_pushes(queue, out, c.channels, std::nullopt, pieces);
    EXPECT_EQ(queue.waits(), 1u) << c.label;
    EXPECT_EQ(queue.underruns(), 0u) << c.label;
    EXPECT_EQ(queue.size(), c.left) << c.label;
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], static_cast<float>(i / c.channels + 1)) << c.label << " at " << i;
  }
}

// A callback waits only for a producer that is feeding the queue, and only until its deadline.
TEST(PlaybackQueue, ACallbackWaitsOnlyForAProducerStillFeedingTheQueue) {
  using namespace std::chrono_literals;
  struct Case {
    const char* label;
    std::size_t frames_fed;     // frames pushed and played before
    std::size_t periods_unfed;  // callbacks since, finding nothing, with nobody pushing
    std::size_t queued;         // of the ramp, pushed just before the callback
    std::uint64_t waits;        // whether it waited (for a deadline seconds away otherwise)
  };
  const Case cases[] = {
      {"never fed", 0, 0, 0, 0},
      {"enough queued", 1, 0, 480, 0},
      {"the period before was fed: the producer is late", 1, 0, 0, 1},
      {"100 samples pushed just now: the producer is late with the rest", 1, 0, 100, 1},
      {"fed two periods ago: the producer missed two ticks", 1, 1, 0, 1},
      {"fed three periods ago: nobody feeds it", 1, 2, 0, 0},
      {"fed four periods ago", 1, 3, 0, 0},
  };
  for (const auto& c : cases) {
    PlaybackQueue queue;
    std::vector<float> out(480);
    for (std::size_t n = 0; n < c.frames_fed; ++n) feed_one_frame(queue);
    for (std::size_t n = 0; n < c.periods_unfed; ++n) queue.fill(out, 1);
    if (c.queued > 0) queue.push(ramp(c.queued));
    const auto underruns = queue.underruns();
    // A waiting callback gives up at a near deadline; one that must not wait is given seconds.
    const auto deadline = c.waits > 0 ? PlaybackClock::now() + 20ms : in_a_while();
    std::fill(out.begin(), out.end(), 9.0f);
    queue.fill(out, 1, std::nullopt, deadline);
    EXPECT_EQ(queue.waits(), c.waits) << c.label;
    EXPECT_EQ(queue.underruns() - underruns, c.queued < 480 ? 1u : 0u) << c.label;
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], i < c.queued ? static_cast<float>(i + 1) : 0.0f) << c.label << " at " << i;
  }
}

// The device's timing is read from when it asked, not from when a waiting callback got its
// samples: periods that waited for the tick show the same grid as those that did not.
TEST(PlaybackQueue, AWaitLeavesTheDevicesTimingAlone) {
  using namespace std::chrono_literals;
  const PlaybackClock::time_point t0{std::chrono::hours(1)};
  PlaybackQueue queue;
  feed_one_frame(queue);
  std::vector<float> out(480);
  for (int n = 0; n < 16; ++n) {
    const auto at = t0 + 10ms * n + 200us;
    if (n % 2 == 0) {
      fill_while_producer_pushes(queue, out, 1, at, {std::vector<float>(480, 0.5f)});
    } else {
      queue.push(std::vector<float>(480, 0.5f));
      queue.fill(out, 1, at, in_a_while());
    }
  }
  EXPECT_EQ(queue.waits(), 8u);
  EXPECT_EQ(queue.underruns(), 0u);
  const auto timing = queue.device_timing();
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->on_time, t0 + 150200us);
  EXPECT_EQ(timing->groups, 480u);
}

TEST(OpenPlayback, ExplicitOpensTheNamedDeviceAsMono) {
  FakeHost host;
  host.listed = std::vector<FakeDevice>{{"pipewire", {{f32(1), f32(2)}}}, {"pulse", {{f32(2)}}}};
  log::Capture logs;
  auto stream = open_playback_explicit(host, "pulse");
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->device_name, "pulse");
  EXPECT_EQ(stream->sample_rate, 48000u);
  EXPECT_EQ(stream->channels, 2u);
  ASSERT_EQ(host.streams.size(), 1u);
  EXPECT_TRUE(host.streams[0]->played);
  EXPECT_EQ(host.streams[0]->config.channels, 2u);
  EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "playback: opening (explicit)"));

  // The stream's callback plays the stream's queue.
  stream->queue->push(std::vector<float>{0.5f});
  std::vector<float> buffer(4, 9.0f);
  host.streams[0]->output(buffer);
  EXPECT_THAT(buffer, ::testing::ElementsAre(0.5f, 0.5f, 0.0f, 0.0f));

  stream = std::unexpected(AudioError{AudioError::NoDefaultDevice{"output"}});
  EXPECT_TRUE(host.streams[0]->released);
}

TEST(OpenPlayback, ExplicitFailures) {
  FakeHost host;
  host.listed =
      std::vector<FakeDevice>{{"jack", {{ConfigRange{SampleFormat::I16, 2, 48000, 48000}}}}};
  EXPECT_EQ(open_playback_explicit(host, "nosuch").error().message(),
            "no output device named nosuch");
  EXPECT_EQ(open_playback_explicit(host, "jac").error().message(), "no output device named jac");
  EXPECT_EQ(open_playback_explicit(host, "jack").error().message(),
            "device jack does not support 48000 Hz f32 output");
  host.listed = std::unexpected(LayerError{"hints failed"});
  EXPECT_TRUE(open_playback_explicit(host, "jack").error().is<AudioError::ListDevices>());
  EXPECT_TRUE(host.streams.empty());
}

TEST(OpenPlayback, AutoSkipsCandidatesWhoseConfigFails) {
  FakeHost host;
  host.default_dev = FakeDevice{"default", config_failure()};
  host.listed = std::vector<FakeDevice>{
      {"pulse", {{f32(2), f32(1)}}}, {"pipewire", config_failure()}, {"other", {{f32(1)}}}};
  log::Capture logs;
  auto stream = open_playback_auto(host);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->device_name, "pulse");
  EXPECT_EQ(stream->channels, 1u);
  EXPECT_EQ(host.config_queries, (std::vector<std::string>{"default", "pipewire", "pulse"}));

  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& r : logs.records())
    if (r.target == kTarget) events.emplace_back(r.message, r.field("device"));
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                        {"playback: candidate skipped", "default"},
                        {"playback: candidate skipped", "pipewire"},
                        {"playback: opening", "pulse"}}));
  for (const auto& r : logs.records())
    if (r.message == "playback: opening") {
      EXPECT_EQ(r.field("sample_rate"), "48000");
      EXPECT_EQ(r.field("channels"), "1");
    }
}

TEST(OpenPlayback, AutoWithNothingToOpen) {
  FakeHost host;
  EXPECT_EQ(open_playback_auto(host).error().message(), "no default output audio device");
  host.listed = std::unexpected(LayerError{"hints failed"});
  EXPECT_EQ(open_playback_auto(host).error().message(), "no default output audio device");
}

TEST(OpenPlayback, AStreamThatDoesNotStartIsAnError) {
  FakeHost host;
  host.listed =
      std::vector<FakeDevice>{{"pipewire", {{f32(1)}}, false, true}, {"pulse", {{f32(1)}}}};
  auto stream = open_playback_auto(host);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "starting the stream failed: device gone");
  ASSERT_EQ(host.streams.size(), 1u);  // "pulse" is not tried
  EXPECT_TRUE(host.streams[0]->released);
}

TEST(OpenPlayback, StreamErrorsAreLoggedAsWarnings) {
  FakeHost host;
  host.listed = std::vector<FakeDevice>{{"pipewire", {{f32(1)}}}};
  auto stream = open_playback_explicit(host, "pipewire");
  ASSERT_TRUE(stream);
  log::Capture logs;
  host.streams[0]->error(LayerError{"snd_pcm_writei: Input/output error"});
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, kTarget);
  EXPECT_EQ(records[0].field("err"), "snd_pcm_writei: Input/output error");
  EXPECT_FALSE(host.streams[0]->released);
}

}  // namespace
}  // namespace vl::audio
