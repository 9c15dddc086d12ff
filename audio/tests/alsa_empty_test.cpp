// A machine whose ALSA configuration has no devices and no default.
#include <gtest/gtest.h>

#include "support/alsa_fixture.hpp"
#include "vl/audio/capture.hpp"
#include "vl/audio/device_list.hpp"
#include "vl/audio/playback.hpp"

namespace vl::audio {
namespace {

// Points alsa-lib at a configuration with no devices and checks both directions. Listing still
// succeeds, with an empty list, while every way of opening a stream fails with its own text and
// nothing reaches standard error.
TEST(AlsaWithoutDevices, ReportsNoDefaultDevice) {
  test::use_alsa_fixture(test::AlsaConfig::Empty);
  test::StderrCapture err;
  for (Direction dir : {Direction::Input, Direction::Output}) {
    auto list = list_audio_devices(dir);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_TRUE(list->empty());
  }
  EXPECT_EQ(open_capture_auto().error().message(), "no default input audio device");
  EXPECT_EQ(open_playback_auto().error().message(), "no default output audio device");
  // An explicit open reports the name it was given, even when that name is default.
  EXPECT_EQ(open_capture_explicit("pipewire").error().message(), "no input device named pipewire");
  EXPECT_EQ(open_playback_explicit("default").error().message(), "no output device named default");
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace vl::audio
