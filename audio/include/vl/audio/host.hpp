// The audio device layer: devices by ALSA name, their supported stream configurations, and
// streams whose callbacks run on one worker thread per stream. `Host` is the seam that lets
// the logic above it run against a fake in tests; `alsa_host()` is the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vl/protocol/voice.hpp"

namespace vl::audio {

enum class Direction { Input, Output };

enum class SampleFormat { F32, I16, I32, U8, F64 };

// An error reported by the layer; `message()` is its text.
struct LayerError {
  std::string text;
  const std::string& message() const { return text; }
};

struct Device {
  std::string name;
};

// One supported configuration: a sample format and a channel count over a rate range.
struct ConfigRange {
  SampleFormat format;
  std::uint16_t channels;
  std::uint32_t min_rate;
  std::uint32_t max_rate;
};

// A stream always carries interleaved 32-bit float samples.
struct StreamConfig {
  std::uint16_t channels;
  std::uint32_t sample_rate;
};

// Input streams hand over what the device delivered; output streams fill the buffer they get.
// Both are called on the stream's worker thread, never concurrently with each other.
using InputCallback = std::function<void(std::span<const float>)>;
using OutputCallback = std::function<void(std::span<float>)>;
using ErrorCallback = std::function<void(const LayerError&)>;

// A built stream. Callbacks start after a successful `play()`; destroying the stream stops
// its worker, joins it and closes the device. After an error the layer cannot recover from
// (an xrun it recovers from is not reported), the error callback runs once and the stream
// stays idle, without further callbacks, until it is destroyed.
class Stream {
 public:
  virtual ~Stream() = default;
  // Starts the device (playback with one period of silence queued) and the worker; fails
  // when the device does not start.
  virtual std::expected<void, LayerError> play() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The default device of a direction, when one can be opened.
  virtual std::optional<Device> default_device(Direction dir) = 0;
  // Every device usable in that direction, in the layer's order.
  virtual std::expected<std::vector<Device>, LayerError> devices(Direction dir) = 0;
  // The device's configurations for that direction (fails when the device cannot be opened).
  virtual std::expected<std::vector<ConfigRange>, LayerError> supported_configs(
      const Device& device, Direction dir) = 0;
  virtual std::expected<std::unique_ptr<Stream>, LayerError> build_input_stream(
      const Device& device, const StreamConfig& config, InputCallback data,
      ErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<Stream>, LayerError> build_output_stream(
      const Device& device, const StreamConfig& config, OutputCallback data,
      ErrorCallback error) = 0;
};

// The process-wide ALSA host. Its first use routes alsa-lib's own messages into the log.
Host& alsa_host();

// Frames one stream moves per period and the device buffer it asks for (the layer's
// default buffer size): 10 ms periods, four of them buffered.
inline constexpr auto kPeriodFrames = static_cast<std::uint32_t>(protocol::kFrameSamples);
inline constexpr std::uint32_t kBufferFrames = 4 * kPeriodFrames;

}  // namespace vl::audio
