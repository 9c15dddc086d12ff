// Playback: opens an output device at 48000 Hz 32-bit float and plays the shared sample queue.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vl/audio/error.hpp"
#include "vl/audio/host.hpp"
#include "vl/audio/playback_queue.hpp"

namespace vl::audio {

// An open playback stream; releasing it stops the stream and joins its worker.
struct PlaybackStream {
  std::string device_name;
  std::unique_ptr<Stream> stream;
  std::shared_ptr<PlaybackQueue> queue;  // the engine appends, the stream's callback takes
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Mono when a 32-bit float range with 1 channel contains 48000 Hz, else stereo, else
// Unsupported ("48000 Hz f32 output"). SupportedConfigs when the layer cannot tell.
std::expected<StreamConfig, AudioError> choose_playback_config(Host& host, const Device& device,
                                                               std::string_view name);

// Builds and starts the stream with a fresh queue. BuildStream or PlayStream on failure.
std::expected<PlaybackStream, AudioError> build_output_stream(Host& host, const Device& device,
                                                              std::string_view name,
                                                              const StreamConfig& config);

// The device named exactly `name` among the playback devices (NoDeviceNamed otherwise).
std::expected<PlaybackStream, AudioError> open_playback_explicit(Host& host, std::string_view name);
std::expected<PlaybackStream, AudioError> open_playback_explicit(std::string_view name);

// The first usable device of: default, "pipewire", "pulse", "sysdefault:*", the rest.
std::expected<PlaybackStream, AudioError> open_playback_auto(Host& host);
std::expected<PlaybackStream, AudioError> open_playback_auto();

// The stream's data callback: every sample from the queue (or silence) on every channel, the
// callback stamped on the queue's clock. Waits up to kPlaybackPatience for samples the engine is
// about to push.
void playback_callback(PlaybackQueue& queue, std::uint16_t channels, std::span<float> buffer);
// The stream's error callback: logs a warning; the stream keeps running.
void on_output_stream_error(const LayerError& err);

}  // namespace vl::audio
