/*
 * Opens an input device, by exact name or by the automatic order, and hands back a stream whose
 * frames arrive through a channel. The helpers in opener.hpp pick the device and call back into
 * this code twice: first to choose a configuration, then to build and start the stream with it.
 * After that the layer's callback feeds its buffers to the chunker, which passes frames to the
 * channel's sender, while the CaptureStream holds the receiver.
 */
#include "vl/audio/capture.hpp"

#include "opener.hpp"
#include "vl/audio/device_list.hpp"
#include "vl/runtime/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "voice_lumna_audio::capture";
constexpr detail::OpenerNames kNames{kTarget, "capture", "input"};

std::expected<CaptureStream, AudioError> open_stream(Host& host, const Device& device,
                                                     std::string_view name,
                                                     const StreamConfig& config) {
  auto [sender, receiver] = runtime::make_channel<Frame>();
  // Shared because the layer's callbacks are copyable; only the stream's worker uses it.
  auto chunker = std::make_shared<Chunker>();
  // The callback owns the sender and shares the chunker, so both live as long as it does. A stream
  // that builds but does not start also comes back as an error.
  auto stream = detail::start_stream(host.build_input_stream(
      device, config,
      [chunker, sender = std::move(sender), channels = config.channels](
          std::span<const float> buffer) { capture_callback(*chunker, sender, channels, buffer); },
      on_input_stream_error));
  if (!stream) return std::unexpected(std::move(stream.error()));
  return CaptureStream{std::string(name), std::move(*stream), std::move(receiver),
                       config.sample_rate, config.channels};
}

}  // namespace

std::expected<StreamConfig, AudioError> choose_capture_config(Host& host, const Device& device,
                                                              std::string_view name) {
  auto configs = host.supported_configs(device, Direction::Input);
  if (!configs) return std::unexpected(AudioError{AudioError::SupportedConfigs{configs.error()}});
  // Stereo is only remembered, since a mono range may still follow: ranges with 2 and then 1
  // channels give mono.
  bool stereo = false;
  for (const auto& range : *configs) {
    if (!supports_f32_48k(range)) continue;
    if (range.channels == 1) return StreamConfig{1, kSampleRate};
    stereo = stereo || range.channels == 2;
  }
  if (stereo) return StreamConfig{2, kSampleRate};
  // In the automatic search this error makes open_auto move on to the next candidate; with an
  // explicit name it goes to the caller.
  return std::unexpected(AudioError{AudioError::Unsupported{
      std::string(name),
      fmt::format("{} Hz f32 mono (stereo fallback also missing)", kSampleRate)}});
}

void capture_callback(Chunker& chunker, const FrameSender& sender, std::uint16_t channels,
                      std::span<const float> buffer) {
  // The returned bool tells the chunker whether the channel took the frame.
  chunker.push(buffer, channels,
               [&sender](Frame&& frame) { return sender.send(std::move(frame)).has_value(); });
}

// Only logs: the receiver is not told and the stream is not reopened.
void on_input_stream_error(const LayerError& err) {
  VL_WARN(kTarget, "capture: input stream error", log::kv("err", err.text));
}

std::expected<CaptureStream, AudioError> open_capture_explicit(Host& host, std::string_view name) {
  return detail::open_explicit<CaptureStream>(host, Direction::Input, name, kNames,
                                              choose_capture_config, open_stream);
}

std::expected<CaptureStream, AudioError> open_capture_explicit(std::string_view name) {
  return open_capture_explicit(alsa_host(), name);
}

std::expected<CaptureStream, AudioError> open_capture_auto(Host& host) {
  return detail::open_auto<CaptureStream>(host, Direction::Input, kNames, choose_capture_config,
                                          open_stream);
}

std::expected<CaptureStream, AudioError> open_capture_auto() {
  return open_capture_auto(alsa_host());
}

}  // namespace vl::audio
