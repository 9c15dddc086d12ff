// Playback and the device list on real alsa-lib, through the plugin fixture.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/alsa_fixture.hpp"
#include "vl/audio/device_list.hpp"
#include "vl/audio/playback.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;
using test::read_floats;

// Drives playback and device listing through alsa-lib with output plugins that write to files, so
// a test can read back what was played. SetUp installs the fixture before each test and keeps a
// pointer to it, from which tests take the output paths. The main path queues marker samples, lets
// the stream drain them, destroys the stream and then compares the file. Other tests cover refused
// devices, pacing against the clock, the thread count and silence on standard error.
class AlsaPlayback : public ::testing::Test {
 protected:
  void SetUp() override { fixture_ = &test::use_alsa_fixture(); }
  const test::AlsaFixture* fixture_ = nullptr;
};

// Linux keeps one directory entry per thread of the process in /proc/self/task, so counting
// entries counts threads; the dot entries are not threads. If the directory cannot be opened the
// result is 0.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Sample i is 0.001 * (i + 1), so none is zero and expect_played can take the first non-zero value
// as the start. The 960 samples used below run from 0.001 to about 0.96, within full scale.
std::vector<float> marker_samples(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.001f * static_cast<float>(i + 1);
  return v;
}

// The output file holds leading silence (the stream may start before the samples are queued),
// then the samples, each on every channel, then silence again.
void expect_played(const std::vector<float>& out, const std::vector<float>& samples,
                   unsigned channels) {
  // The ASSERT macros return from this helper only, so the calling test continues with its next
  // case.
  ASSERT_EQ(out.size() % channels, 0u);
  auto first = std::find_if(out.begin(), out.end(), [](float s) { return s != 0.0f; });
  ASSERT_NE(first, out.end()) << "nothing was played";
  std::size_t at = static_cast<std::size_t>(first - out.begin());
  // The first marker must land on channel 0. In a stereo file an odd index would mean the left
  // channel stayed silent or the channels slipped by one.
  ASSERT_EQ(at % channels, 0u);
  ASSERT_GE(out.size(), at + samples.size() * channels) << "the samples were cut short";
  for (std::size_t i = 0; i < samples.size(); ++i)
    for (unsigned c = 0; c < channels; ++c)
      ASSERT_EQ(out[at + i * channels + c], samples[i]) << "sample " << i << " channel " << c;
  for (std::size_t i = at + samples.size() * channels; i < out.size(); ++i)
    ASSERT_EQ(out[i], 0.0f) << "after the samples, at " << i;
}

TEST_F(AlsaPlayback, ListsOnlyOfferedFloatDevices) {
  for (Direction dir : {Direction::Input, Direction::Output}) {
    auto list = list_audio_devices(dir);
    ASSERT_TRUE(list) << list.error().message();
    const bool out = dir == Direction::Output;
    // Neither entry is marked as default, because the fixture's default device goes by the name
    // default, which is not in the list.
    EXPECT_EQ(*list, (std::vector<DeviceEntry>{{"pipewire", false, true, out},
                                               {"pulse", false, true, out}}));
  }
}

TEST_F(AlsaPlayback, WritesQueuedSamplesToEveryChannel) {
  struct Case {
    const char* device;
    unsigned channels;
    std::filesystem::path out;
  };
  const Case cases[] = {{"pipewire", 1, fixture_->mono_out}, {"pulse", 2, fixture_->stereo_out}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const auto samples = marker_samples(960);
    {
      auto stream = open_playback_explicit(c.device);
      ASSERT_TRUE(stream) << stream.error().message();
      EXPECT_EQ(stream->channels, c.channels);
      EXPECT_EQ(stream->sample_rate, 48000u);
      stream->queue->push(samples);
      // Wait until the callback has taken everything (and a little silence after it).
      for (auto until = std::chrono::steady_clock::now() + 10s;
           stream->queue->size() > 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
      // Tells an emptied queue from a loop that gave up at its 10 s deadline.
      EXPECT_EQ(stream->queue->size(), 0u);
    }
    // The block above has ended, so the stream is already destroyed and no longer plays while the
    // file is read.
    expect_played(read_floats(c.out), samples, c.channels);
  }
}

TEST_F(AlsaPlayback, AutoOpensTheDefaultDevice) {
  auto stream = open_playback_auto();
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->device_name, "default");
  EXPECT_EQ(stream->channels, 1u);
}

TEST_F(AlsaPlayback, RefusesDevicesWithoutAUsableConfiguration) {
  struct Case {
    const char* device;
    const char* text;
  };
  const Case cases[] = {
      {"jack", "device jack does not support 48000 Hz f32 output"},
      {"six", "device six does not support 48000 Hz f32 output"},
      {"nosuch", "no output device named nosuch"},
  };
  for (const auto& c : cases) {
    auto stream = open_playback_explicit(c.device);
    ASSERT_FALSE(stream) << c.device;
    EXPECT_EQ(stream.error().message(), c.text);
  }
}

TEST_F(AlsaPlayback, OneSecondOfStreamPlaysAboutOneSecondOfAudio) {
  // Baseline taken before opening, so the checks below see just the threads the stream adds: one
  // while it is open, none after it is destroyed.
  const std::size_t threads_before = thread_count();
  // The clock starts before the open, so time spent opening counts towards the one second and wall
  // also includes closing.
  const auto start = std::chrono::steady_clock::now();
  {
    auto stream = open_playback_explicit("pipewire");
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(thread_count(), threads_before + 1);
    std::this_thread::sleep_until(start + 1s);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(thread_count(), threads_before);
  // Paced like a real device: nowhere near the millions of frames an unpaced file plugin moves.
  const double seconds = static_cast<double>(read_floats(fixture_->mono_out).size()) / 48000.0;
  // With wall at 1.0 s the file must hold more than 0.25 s and less than 1.5 s, that is between
  // 12000 and 72000 samples. Dividing by 48000 gives seconds because this device is mono.
  EXPECT_GT(seconds, 0.25 * wall);
  EXPECT_LT(seconds, wall + 0.5);
}

TEST_F(AlsaPlayback, NothingReachesStandardError) {
  test::StderrCapture err;
  (void)list_audio_devices(Direction::Output);
  // Results are dropped on purpose: refused and working devices alike must stay quiet.
  for (const char* name : {"jack", "six", "nosuch", "pipewire"}) (void)open_playback_explicit(name);
  (void)open_playback_auto();
  // A name that is no device at all makes alsa-lib complain loudly by default.
  (void)alsa_host().supported_configs(Device{"nosuch"}, Direction::Output);
  (void)alsa_host().build_output_stream(
      Device{"nosuch:FOO=1"}, {1, 48000}, [](std::span<float>) {}, [](const LayerError&) {});
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace vl::audio
