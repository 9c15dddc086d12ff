// Capture on real alsa-lib, through the plugin fixture.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>

#include "support/alsa_fixture.hpp"
#include "vl/audio/capture.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;
using test::write_floats;

// The tests open devices of the shared ALSA fixture. fixture_ is borrowed from it, not owned, and
// names the files that feed the capture devices.
class AlsaCapture : public ::testing::Test {
 protected:
  void SetUp() override { fixture_ = &test::use_alsa_fixture(); }

  // Receives frames until `samples` mono samples have arrived (or a generous time passed).
  static std::vector<float> receive(CaptureStream& stream, std::size_t samples) {
    // Whole frames are appended, so the result can run past `samples`; on a timeout it is short,
    // which the size check in expect_bit_exact catches.
    std::vector<float> out;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (out.size() < samples && std::chrono::steady_clock::now() < until) {
      auto frame = stream.frames.recv_for(100ms);
      if (!frame) continue;
      // EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a value.
      EXPECT_EQ(frame->size(), kFrameSamples);
      out.insert(out.end(), frame->begin(), frame->end());
    }
    return out;
  }

  const test::AlsaFixture* fixture_ = nullptr;
};

// Distinct values with awkward bit patterns, so any reordering or conversion shows.
std::vector<float> known_samples(std::size_t n, float phase) {
  std::vector<float> v(n);
  // The small ramp adds less than 0.005 over 48000 samples, so the values stay below 1 in
  // magnitude.
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.9f * std::sin(phase + 0.0137f * static_cast<float>(i)) + 1e-7f * static_cast<float>(i);
  return v;
}

// Compares bits, so 0.0 and -0.0 differ. Extra samples at the end of `got` are allowed, and the
// size check comes first so that no index passes its end. A failed ASSERT leaves only this helper,
// not the calling test.
void expect_bit_exact(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_GE(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
        << "sample " << i;
}

TEST_F(AlsaCapture, DeliversAMonoFileBitExactInFrames) {
  const auto samples = known_samples(48000, 0.3f);
  write_floats(fixture_->mono_in, samples);
  auto stream = open_capture_explicit("pipewire");
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->device_name, "pipewire");
  EXPECT_EQ(stream->sample_rate, 48000u);
  EXPECT_EQ(stream->channels, 1u);
  // Past the end of the file the device delivers nothing new: silence, never stale samples.
  auto got = receive(*stream, samples.size() + 20 * kFrameSamples);
  expect_bit_exact(got, samples);
  // The sizes can match exactly because both parts are whole numbers of frames: 48000 samples are
  // 100 frames of 480, and 20 more follow.
  ASSERT_EQ(got.size(), samples.size() + 20 * kFrameSamples);
  for (std::size_t i = samples.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
}

TEST_F(AlsaCapture, AveragesAStereoOnlyDevice) {
  const auto left = known_samples(9600, 0.1f);
  const auto right = known_samples(9600, 2.0f);
  std::vector<float> interleaved;
  std::vector<float> mean;
  for (std::size_t i = 0; i < left.size(); ++i) {
    interleaved.push_back(left[i]);
    interleaved.push_back(right[i]);
    // The order of the float operations matters: another order could round differently and fail
    // the bit comparison.
    mean.push_back((0.0f + left[i] + right[i]) / 2.0f);
  }
  write_floats(fixture_->stereo_in, interleaved);
  auto stream = open_capture_explicit("pulse");
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->channels, 2u);
  expect_bit_exact(receive(*stream, mean.size()), mean);
}

// One channel and matching bits together show that the default device reads the mono file.
TEST_F(AlsaCapture, AutoOpensTheDefaultDevice) {
  const auto samples = known_samples(4800, 1.0f);
  write_floats(fixture_->mono_in, samples);
  auto stream = open_capture_auto();
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->device_name, "default");
  EXPECT_EQ(stream->channels, 1u);
  expect_bit_exact(receive(*stream, samples.size()), samples);
}

// The first two devices are found but offer no usable format, while the last two names fail in the
// lookup. The trailing space in the last one shows that names must match exactly, without
// trimming.
TEST_F(AlsaCapture, RefusesDevicesWithoutAUsableConfiguration) {
  struct Case {
    const char* device;
    const char* text;
  };
  const Case cases[] = {
      {"jack", "device jack does not support 48000 Hz f32 mono (stereo fallback also missing)"},
      {"six", "device six does not support 48000 Hz f32 mono (stereo fallback also missing)"},
      {"nosuch", "no input device named nosuch"},
      {"pipewire ", "no input device named pipewire "},
  };
  for (const auto& c : cases) {
    auto stream = open_capture_explicit(c.device);
    ASSERT_FALSE(stream) << c.device;
    EXPECT_EQ(stream.error().message(), c.text);
  }
}

TEST_F(AlsaCapture, OneSecondOfStreamDeliversAboutOneSecondOfFrames) {
  // "other" is the null plugin: always ready, never writes the buffer.
  const auto start = std::chrono::steady_clock::now();
  auto stream = open_capture_explicit("other");
  ASSERT_TRUE(stream) << stream.error().message();
  std::size_t frames = 0;
  while (std::chrono::steady_clock::now() < start + 1s) {
    auto frame = stream->frames.recv_for(10ms);
    if (!frame) continue;
    ++frames;
    for (float s : *frame) ASSERT_EQ(s, 0.0f);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 100 frames per second; unpaced, the null plugin would deliver millions.
  EXPECT_GT(static_cast<double>(frames), 25.0 * wall);
  // For a run of exactly 1 s the bounds are 25 and 150 frames: a slow machine may deliver fewer
  // than 100, and the extra 50 allow for a burst at the start.
  EXPECT_LT(static_cast<double>(frames), 100.0 * wall + 50.0);
}

TEST_F(AlsaCapture, NothingReachesStandardError) {
  // Must exist before the calls below, as alsa-lib prints its errors to standard error by default.
  test::StderrCapture err;
  for (const char* name : {"jack", "six", "nosuch", "other"}) (void)open_capture_explicit(name);
  (void)open_capture_auto();
  (void)alsa_host().supported_configs(Device{"nosuch"}, Direction::Input);
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace vl::audio
