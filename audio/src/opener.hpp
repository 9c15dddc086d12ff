// The device choice shared by capture and playback: an explicit name or the automatic order.
#pragma once

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl/audio/device_list.hpp"
#include "vl/audio/error.hpp"
#include "vl/audio/host.hpp"
#include "vl/runtime/log.hpp"

namespace vl::audio::detail {

struct OpenerNames {
  std::string_view target;  // log target
  std::string_view prefix;  // "capture" or "playback"
  std::string_view kind;    // "input" or "output"
};

// A built stream, started. A stream that does not start is an error, never a silent working
// stream.
inline std::expected<std::unique_ptr<Stream>, AudioError> start_stream(
    std::expected<std::unique_ptr<Stream>, LayerError> built) {
  if (!built) return std::unexpected(AudioError{AudioError::BuildStream{built.error()}});
  if (auto played = (*built)->play(); !played)
    return std::unexpected(AudioError{AudioError::PlayStream{played.error()}});
  return std::move(*built);
}

// Default device, first "pipewire", first "pulse", every "sysdefault:" name, every other name;
// a name never twice. A failed listing counts as an empty list.
inline std::vector<Device> candidate_order(Host& host, Direction dir) {
  std::vector<Device> out;
  auto add = [&out](const Device& d) {
    if (std::ranges::none_of(out, [&](const Device& o) { return o.name == d.name; }))
      out.push_back(d);
  };
  if (auto def = host.default_device(dir)) add(*def);
  auto listed = host.devices(dir);
  const std::vector<Device> devices = listed ? std::move(*listed) : std::vector<Device>{};
  for (std::string_view wanted : {"pipewire", "pulse"}) {
    auto it = std::ranges::find_if(devices, [&](const Device& d) { return d.name == wanted; });
    if (it != devices.end()) add(*it);
  }
  for (const auto& d : devices)
    if (std::string_view(d.name).starts_with("sysdefault:")) add(d);
  for (const auto& d : devices) add(d);
  return out;
}

// Tries the candidates in order; only a failing configuration choice moves on to the next one.
// The first stream opened ends the search, whether it opened or not.
template <class Result, class Choose, class Open>
std::expected<Result, AudioError> open_auto(Host& host, Direction dir, const OpenerNames& n,
                                            Choose&& choose, Open&& open) {
  std::optional<AudioError> last;
  for (const auto& device : candidate_order(host, dir)) {
    auto config = choose(host, device, device.name);
    if (!config) {
      VL_DEBUG(n.target, fmt::format("{}: candidate skipped", n.prefix),
               log::kv("device", device.name), log::kv("err", config.error().message()));
      last = std::move(config.error());
      continue;
    }
    VL_DEBUG(n.target, fmt::format("{}: opening", n.prefix), log::kv("device", device.name),
             log::kv("sample_rate", config->sample_rate), log::kv("channels", config->channels));
    return open(host, device, device.name, *config);
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(AudioError{AudioError::NoDefaultDevice{std::string(n.kind)}});
}

template <class Result, class Choose, class Open>
std::expected<Result, AudioError> open_explicit(Host& host, Direction dir, std::string_view name,
                                                const OpenerNames& n, Choose&& choose,
                                                Open&& open) {
  auto devices = host.devices(dir);
  if (!devices) return std::unexpected(AudioError{AudioError::ListDevices{devices.error()}});
  auto it = std::ranges::find_if(*devices, [&](const Device& d) { return d.name == name; });
  if (it == devices->end())
    return std::unexpected(
        AudioError{AudioError::NoDeviceNamed{std::string(n.kind), std::string(name)}});
  auto config = choose(host, *it, it->name);
  if (!config) return std::unexpected(std::move(config.error()));
  VL_DEBUG(n.target, fmt::format("{}: opening (explicit)", n.prefix), log::kv("device", it->name));
  return open(host, *it, it->name, *config);
}

}  // namespace vl::audio::detail
