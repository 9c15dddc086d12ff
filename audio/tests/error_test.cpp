/*
 * Pins down the text of each audio error and the order of the alternatives in its variant. Errors
 * that wrap a lower layer put their own words first and the layer's message after a colon, so one
 * shared layer error serves all of those cases.
 */
#include "vl/audio/error.hpp"

#include <gtest/gtest.h>

namespace vl::audio {
namespace {

TEST(AudioError, EveryVariantHasItsText) {
  const LayerError layer{"snd_pcm_open: Device or resource busy"};
  struct Case {
    AudioError error;
    std::string text;
  };
  const Case cases[] = {
      {{AudioError::NoDefaultDevice{"input"}}, "no default input audio device"},
      {{AudioError::NoDefaultDevice{"output"}}, "no default output audio device"},
      {{AudioError::NoDeviceNamed{"input", "nosuch"}}, "no input device named nosuch"},
      {{AudioError::NoDeviceNamed{"output", "a b"}}, "no output device named a b"},
      {{AudioError::Unsupported{"jack", "48000 Hz f32 output"}},
       "device jack does not support 48000 Hz f32 output"},
      {{AudioError::ListDevices{layer}},
       "listing the devices failed: snd_pcm_open: Device or resource busy"},
      {{AudioError::DeviceName{layer}},
       "reading a device name failed: snd_pcm_open: Device or resource busy"},
      {{AudioError::SupportedConfigs{layer}},
       "listing the supported stream configurations failed: snd_pcm_open: Device or resource "
       "busy"},
      {{AudioError::DefaultConfig{layer}},
       "reading the default stream configuration failed: snd_pcm_open: Device or resource busy"},
      {{AudioError::BuildStream{layer}},
       "building the stream failed: snd_pcm_open: Device or resource busy"},
      {{AudioError::PlayStream{layer}},
       "starting the stream failed: snd_pcm_open: Device or resource busy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // Formatting through fmt must give the same text as message(), so logs and returned errors
    // agree.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(AudioError, VariantOrderIsFixed) {
  // The payloads are left empty because just the index matters. Adding or removing an alternative
  // ahead of PlayStream would move it from index 8, and the earlier checks narrow down where the
  // shift happened.
  EXPECT_EQ(AudioError{AudioError::NoDefaultDevice{}}.value.index(), 0u);
  EXPECT_EQ(AudioError{AudioError::Unsupported{}}.value.index(), 2u);
  EXPECT_EQ(AudioError{AudioError::SupportedConfigs{}}.value.index(), 5u);
  EXPECT_EQ(AudioError{AudioError::PlayStream{}}.value.index(), 8u);
}

}  // namespace
}  // namespace vl::audio
