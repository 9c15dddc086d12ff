/*
 * Checks which devices the listing keeps and how it fills their entries, using a fake host whose
 * devices and failures are set per test. A device is kept when its name is one of the accepted
 * kinds and it offers a usable 48000 Hz float configuration. A device that cannot be queried is
 * left out, whereas a failure of the listing itself is returned as an error.
 */
#include "vl/audio/device_list.hpp"

#include <gtest/gtest.h>

#include "support/fake_host.hpp"

namespace vl::audio {
namespace {

using test::config_failure;
using test::f32;
using test::FakeDevice;
using test::FakeHost;

std::vector<std::string> names(const std::vector<DeviceEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST(ListAudioDevices, FiltersByNameAndConfiguration) {
  FakeHost host;
  // The first five have a good configuration, so they can be rejected by name alone:
  // sysdefault:CARD lacks the equals sign, and pulsex shows that pulse must match in full. The
  // others have accepted names and are decided by their configurations.
  host.listed = std::vector<FakeDevice>{
      {"default", {{f32(2)}}},
      {"sysdefault", {{f32(2)}}},
      {"sysdefault:CARD", {{f32(2)}}},
      {"hw:0,0", {{f32(2)}}},
      {"pulsex", {{f32(2)}}},
      {"sysdefault:CARD=PCH", {{f32(2, 44100, 96000)}}},
      {"pulse", {{f32(6)}}},                                                    // only 6 channels
      {"jack", {{ConfigRange{SampleFormat::I16, 2, 48000, 48000}}}},            // no float
      {"pipewire", config_failure()},                                           // skipped silently
      {"sysdefault:CARD=USB", {{f32(1, 8000, 44100), f32(1, 96000, 192000)}}},  // no 48000
      {"sysdefault:CARD=HDMI", {{f32(8), f32(1, 48000, 48000)}}},
  };
  auto list = list_audio_devices(host, Direction::Input);
  ASSERT_TRUE(list);
  // HDMI passes on its second configuration, a range of exactly 48000, and the result keeps the
  // host's order.
  EXPECT_EQ(names(*list),
            (std::vector<std::string>{"sysdefault:CARD=PCH", "sysdefault:CARD=HDMI"}));
}

TEST(ListAudioDevices, FillsEveryField) {
  for (Direction dir : {Direction::Input, Direction::Output}) {
    FakeHost host;
    // The default is a separate object from the listed pulse and shares its name, which is enough
    // for that entry to be marked.
    host.default_dev = FakeDevice{"pulse", {{f32(2)}}};
    host.listed = std::vector<FakeDevice>{{"pipewire", {{f32(1)}}}, {"pulse", {{f32(2)}}}};
    auto list = list_audio_devices(host, dir);
    ASSERT_TRUE(list);
    const bool out = dir == Direction::Output;
    EXPECT_EQ(*list, (std::vector<DeviceEntry>{{"pipewire", false, true, out},
                                               {"pulse", true, true, out}}));
  }
}

TEST(ListAudioDevices, NoDefaultMarksNothing) {
  FakeHost host;
  host.listed = std::vector<FakeDevice>{{"pipewire", {{f32(1)}}}};
  // Having no default device is not an error for the listing.
  auto list = list_audio_devices(host, Direction::Output);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].is_default);
}

TEST(ListAudioDevices, FailedListingIsListDevices) {
  FakeHost host;
  host.listed = std::unexpected(LayerError{"snd_device_name_hint: Out of memory"});
  auto list = list_audio_devices(host, Direction::Input);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().is<AudioError::ListDevices>());
  EXPECT_EQ(list.error().message(),
            "listing the devices failed: snd_device_name_hint: Out of memory");
}

}  // namespace
}  // namespace vl::audio
