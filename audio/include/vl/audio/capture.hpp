// Capture: opens an input device at 48000 Hz 32-bit float and delivers 480-sample mono frames
// on an unbounded channel.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl/audio/chunker.hpp"
#include "vl/audio/error.hpp"
#include "vl/audio/frame.hpp"
#include "vl/audio/host.hpp"
#include "vl/runtime/channel.hpp"

namespace vl::audio {

using FrameSender = runtime::Sender<Frame>;
using FrameReceiver = runtime::Receiver<Frame>;

// An open capture stream; releasing it stops the stream, joins its worker and drops the
// receiving end.
struct CaptureStream {
  std::string device_name;
  std::unique_ptr<Stream> stream;
  FrameReceiver frames;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The first 32-bit float range containing 48000 Hz with 1 channel, else one with 2 channels,
// else Unsupported ("48000 Hz f32 mono (stereo fallback also missing)"). SupportedConfigs when
// the layer cannot tell.
std::expected<StreamConfig, AudioError> choose_capture_config(Host& host, const Device& device,
                                                              std::string_view name);

// The device named exactly `name` among the capture devices (NoDeviceNamed otherwise).
std::expected<CaptureStream, AudioError> open_capture_explicit(Host& host, std::string_view name);
std::expected<CaptureStream, AudioError> open_capture_explicit(std::string_view name);

// The first usable device of: default, "pipewire", "pulse", "sysdefault:*", the rest.
std::expected<CaptureStream, AudioError> open_capture_auto(Host& host);
std::expected<CaptureStream, AudioError> open_capture_auto();

// The stream's data callback: mono mix-down, 480-sample frames onto the channel.
void capture_callback(Chunker& chunker, const FrameSender& sender, std::uint16_t channels,
                      std::span<const float> buffer);
// The stream's error callback: logs a warning; the stream keeps running.
void on_input_stream_error(const LayerError& err);

}  // namespace vl::audio
