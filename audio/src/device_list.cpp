/*
 * Lists the devices that can be offered for a direction: those with an accepted name and an f32
 * range covering kSampleRate in mono or stereo. Only a failed device listing is an error; the
 * result may be empty.
 */
#include "vl/audio/device_list.hpp"

#include <algorithm>
#include <string_view>

namespace vl::audio {
namespace {

// Narrower than the automatic order in opener.hpp, which in the end tries every other name too.
bool offered_name(std::string_view name) {
  return name == "pipewire" || name == "pulse" || name == "jack" ||
         name.starts_with("sysdefault:CARD=");
}

}  // namespace

bool supports_f32_48k(const ConfigRange& range) {
  return range.format == SampleFormat::F32 && range.min_rate <= kSampleRate &&
         range.max_rate >= kSampleRate;
}

std::expected<std::vector<DeviceEntry>, AudioError> list_audio_devices(Host& host, Direction dir) {
  // May hold nothing, and then no entry is marked as default.
  const auto default_device = host.default_device(dir);
  auto devices = host.devices(dir);
  if (!devices) return std::unexpected(AudioError{AudioError::ListDevices{devices.error()}});
  std::vector<DeviceEntry> out;
  for (const auto& device : *devices) {
    if (!offered_name(device.name)) continue;
    auto configs = host.supported_configs(device, dir);
    // One device whose configurations cannot be read is left out and does not fail the listing.
    if (!configs) continue;
    bool usable = std::ranges::any_of(*configs, [](const ConfigRange& r) {
      return supports_f32_48k(r) && (r.channels == 1 || r.channels == 2);
    });
    if (!usable) continue;
    out.push_back(DeviceEntry{
        .name = device.name,
        .is_default = default_device.has_value() && default_device->name == device.name,
        .supports_48k = true,
        .is_output = dir == Direction::Output,
    });
  }
  return out;
}

std::expected<std::vector<DeviceEntry>, AudioError> list_audio_devices(Direction dir) {
  return list_audio_devices(alsa_host(), dir);
}

}  // namespace vl::audio
