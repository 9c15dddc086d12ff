// The devices worth offering the user for one direction.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vl/audio/error.hpp"
#include "vl/audio/host.hpp"
#include "vl/protocol/describe.hpp"
#include "vl/protocol/voice.hpp"

namespace vl::audio {

struct DeviceEntry {
  std::string name;
  bool is_default = false;    // the name equals the layer's default device name
  bool supports_48k = false;  // true for every listed entry
  bool is_output = false;
  bool operator==(const DeviceEntry&) const = default;
};
VL_DESCRIBE(DeviceEntry, VL_FIELD(name), VL_FIELD(is_default), VL_FIELD(supports_48k),
            VL_FIELD(is_output));

// Devices named "pipewire", "pulse", "jack" or "sysdefault:CARD=..." that run 32-bit float at
// 48000 Hz with 1 or 2 channels, in the layer's order. Fails (ListDevices) only when the
// devices cannot be listed; a device whose configurations cannot be read is left out.
std::expected<std::vector<DeviceEntry>, AudioError> list_audio_devices(Host& host, Direction dir);
std::expected<std::vector<DeviceEntry>, AudioError> list_audio_devices(Direction dir);

// Whether a range runs 32-bit float at 48000 Hz (the channel count is not looked at).
bool supports_f32_48k(const ConfigRange& range);

using protocol::kSampleRate;

}  // namespace vl::audio
