// The device layer against the sound server most desktops run: a private PipeWire daemon with a
// null sink and a null source as the defaults, reached through ALSA's pipewire plugin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "support/context_switches.hpp"
#include "support/pipewire_server.hpp"
#include "vl/audio/capture.hpp"
#include "vl/audio/playback.hpp"
#include "vl/testing/run.hpp"
#include "vl/testing/tone.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;
using test::PipeWireServer;
using test::voluntary_switches;
using Clock = std::chrono::steady_clock;

class PipeWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The system's ALSA configuration, where "default" and "pipewire" are the plugin's.
    ::unsetenv("ALSA_CONFIG_PATH");
    auto started = PipeWireServer::start();
    if (!started) {
      start_error_ = started.error();
      return;
    }
    server_ = std::move(*started);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_NE(server_, nullptr) << start_error_; }

  static inline std::unique_ptr<PipeWireServer> server_;
  static inline std::string start_error_;
};

// A tone queued for playback on the default sink comes back as that tone from a capture
// stream that records the sink.
TEST_F(PipeWire, ATonePlayedOnTheDefaultSinkIsCapturedFromItsMonitor) {
  ::setenv("PIPEWIRE_PROPS", "{ stream.capture.sink = true }", 1);
  auto capture = open_capture_auto();
  ::unsetenv("PIPEWIRE_PROPS");
  ASSERT_TRUE(capture) << capture.error().message() << "\n" << server_->logs();
  auto playback = open_playback_auto();
  ASSERT_TRUE(playback) << playback.error().message() << "\n" << server_->logs();
  EXPECT_EQ(capture->device_name, "default");
  EXPECT_EQ(playback->device_name, "default");
  EXPECT_EQ(playback->channels, 1);

  std::size_t phase = 0;
  std::vector<float> heard;
  std::size_t wrong_frames = 0;
  const auto tone_heard = [&] {
    while (playback->queue->size() < 960) {
      std::vector<float> piece(480);
      for (float& s : piece)
        s = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                               static_cast<double>(phase++) / 48000.0));
      playback->queue->push(piece);
    }
    while (auto frame = capture->frames.try_recv()) {
      if (frame->size() != 480) ++wrong_frames;
      heard.insert(heard.end(), frame->begin(), frame->end());
    }
    if (heard.size() < 4800) return false;
    const std::span<const float> last(heard.data() + heard.size() - 4800, 4800);
    const double tone = vl::test::tone_power(last, 1000.0);
    return tone > 0.01 && tone > 1000.0 * vl::test::tone_power(last, 700.0) &&
           tone > 1000.0 * vl::test::tone_power(last, 1400.0);
  };
  EXPECT_TRUE(vl::test::eventually(tone_heard)) << heard.size() << " samples heard\n"
                                                << server_->logs();
  EXPECT_EQ(wrong_frames, 0u);
}

// The plugin's descriptor stays readable after a period has moved until its next graph cycle
// (256 frames here, against 480-frame periods), and the plugin signals it again itself when it
// reports the device ready: a worker must not wake or pause for either, only wake when a whole
// period can move.
TEST_F(PipeWire, EachWorkerWakesAboutOncePerPeriod) {
  struct Worker {
    const char* label;
    std::atomic<pid_t> tid{0};
    std::atomic<long> frames{0};
  };
  Worker workers[] = {{"capture"}, {"playback"}};
  auto seen = [](Worker& w, std::size_t frames) {
    w.tid = ::gettid();
    w.frames += static_cast<long>(frames);
  };
  Host& host = alsa_host();
  auto capture = host.build_input_stream(
      Device{"default"}, {1, 48000}, [&](std::span<const float> s) { seen(workers[0], s.size()); },
      [](const LayerError&) {});
  ASSERT_TRUE(capture) << capture.error().message();
  auto playback = host.build_output_stream(
      Device{"default"}, {1, 48000}, [&](std::span<float> s) { seen(workers[1], s.size()); },
      [](const LayerError&) {});
  ASSERT_TRUE(playback) << playback.error().message();
  ASSERT_TRUE((*capture)->play());
  ASSERT_TRUE((*playback)->play());

  for (Worker& w : workers) {
    SCOPED_TRACE(w.label);
    // Past the start, where the device may hand over a full buffer at once.
    ASSERT_TRUE(vl::test::eventually([&] { return w.frames > 24000; })) << server_->logs();
    const long switches = voluntary_switches(w.tid);
    const long frames = w.frames;
    ASSERT_TRUE(vl::test::eventually([&] { return w.frames >= frames + 200 * 480; }));
    const double periods = static_cast<double>(w.frames - frames) / 480.0;
    const double wakes = static_cast<double>(voluntary_switches(w.tid) - switches);
    EXPECT_LE(wakes, 1.25 * periods) << wakes << " wakes for " << periods << " periods";
  }
}

}  // namespace
}  // namespace vl::audio
