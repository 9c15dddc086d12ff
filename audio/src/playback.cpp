/*
 * Opens an output device as a mono or stereo float stream and feeds it from a queue. The open
 * functions pass the config chooser and the stream builder to shared helpers, and the overloads
 * without a host use the ALSA one. Each opened stream gets its own PlaybackQueue: the device
 * callback drains it, and the returned PlaybackStream holds the other reference to it.
 */
#include "vl/audio/playback.hpp"

#include "opener.hpp"
#include "vl/audio/device_list.hpp"
#include "vl/runtime/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "voice_lumna_audio::playback";
constexpr detail::OpenerNames kNames{kTarget, "playback", "output"};

}  // namespace

// Scans the whole list before choosing, so mono wins even when the device lists stereo first. A
// device whose matching ranges are neither mono nor stereo ends in Unsupported.
std::expected<StreamConfig, AudioError> choose_playback_config(Host& host, const Device& device,
                                                               std::string_view name) {
  auto configs = host.supported_configs(device, Direction::Output);
  if (!configs) return std::unexpected(AudioError{AudioError::SupportedConfigs{configs.error()}});
  bool mono = false;
  bool stereo = false;
  for (const auto& range : *configs) {
    if (!supports_f32_48k(range)) continue;
    mono = mono || range.channels == 1;
    stereo = stereo || range.channels == 2;
  }
  if (mono) return StreamConfig{1, kSampleRate};
  if (stereo) return StreamConfig{2, kSampleRate};
  return std::unexpected(AudioError{
      AudioError::Unsupported{std::string(name), fmt::format("{} Hz f32 output", kSampleRate)}});
}

void playback_callback(PlaybackQueue& queue, std::uint16_t channels, std::span<float> buffer) {
  // Stamped before fill, which may block for the producer: a later stamp would add that wait to
  // the device timing.
  const auto at = queue.stamp();
  // The deadline uses the real clock, not the queue's replaceable one, because the wait in fill
  // runs in real time.
  queue.fill(buffer, channels, at, PlaybackClock::now() + kPlaybackPatience);
}

void on_output_stream_error(const LayerError& err) {
  VL_WARN(kTarget, "playback: output stream error", log::kv("err", err.text));
}

std::expected<PlaybackStream, AudioError> build_output_stream(Host& host, const Device& device,
                                                              std::string_view name,
                                                              const StreamConfig& config) {
  // Shared by the callback and the PlaybackStream, so the queue lives until both have let go of
  // it.
  auto queue = std::make_shared<PlaybackQueue>();
  auto stream = detail::start_stream(host.build_output_stream(
      device, config,
      [queue, channels = config.channels](std::span<float> buffer) {
        playback_callback(*queue, channels, buffer);
      },
      on_output_stream_error));
  if (!stream) return std::unexpected(std::move(stream.error()));
  return PlaybackStream{std::string(name), std::move(*stream), std::move(queue), config.sample_rate,
                        config.channels};
}

std::expected<PlaybackStream, AudioError> open_playback_explicit(Host& host,
                                                                 std::string_view name) {
  return detail::open_explicit<PlaybackStream>(host, Direction::Output, name, kNames,
                                               choose_playback_config, build_output_stream);
}

std::expected<PlaybackStream, AudioError> open_playback_explicit(std::string_view name) {
  return open_playback_explicit(alsa_host(), name);
}

std::expected<PlaybackStream, AudioError> open_playback_auto(Host& host) {
  return detail::open_auto<PlaybackStream>(host, Direction::Output, kNames, choose_playback_config,
                                           build_output_stream);
}

std::expected<PlaybackStream, AudioError> open_playback_auto() {
  return open_playback_auto(alsa_host());
}

}  // namespace vl::audio
