// The error of the audio openers and the device list.
#pragma once

#include <fmt/format.h>

#include <string>
#include <variant>

#include "vl/audio/host.hpp"

namespace vl::audio {

// Carries one failure as a variant whose alternative tells which step failed; six of them wrap the
// same LayerError, so only their distinct types keep those steps apart.
struct AudioError {
  struct NoDefaultDevice {
    std::string kind;  // "input" or "output"
  };
  struct NoDeviceNamed {
    std::string kind;
    std::string name;
  };
  struct Unsupported {
    std::string device;
    std::string what;
  };
  struct ListDevices {
    LayerError err;
  };
  struct DeviceName {
    LayerError err;
  };
  struct SupportedConfigs {
    LayerError err;
  };
  struct DefaultConfig {
    LayerError err;
  };
  struct BuildStream {
    LayerError err;
  };
  struct PlayStream {
    LayerError err;
  };
  using Value = std::variant<NoDefaultDevice, NoDeviceNamed, Unsupported, ListDevices, DeviceName,
                             SupportedConfigs, DefaultConfig, BuildStream, PlayStream>;

  // A default-constructed error holds the first alternative, NoDefaultDevice with an empty kind,
  // so reordering Value changes that default.
  Value value;

  // The user-visible text, e.g. "no input device named foo".
  std::string message() const;

  // Compares the alternative only, not its fields; a T outside Value does not compile.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

}  // namespace vl::audio

// Parsing is inherited from the string formatter, so width and alignment, as in "{:>40}", apply to
// the whole message.
template <>
struct fmt::formatter<vl::audio::AudioError> : fmt::formatter<std::string> {
  auto format(const vl::audio::AudioError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
