/*
 * Turns an AudioError into readable text: message() visits the variant in `value`, and the Text
 * overload for the held alternative builds the string.
 */
#include "vl/audio/error.hpp"

namespace vl::audio {
namespace {

// std::visit must be able to call this with every alternative, so a new kind of error needs its
// own operator() here.
struct Text {
  // open_auto returns this when there was no candidate at all; with kind "input" it reads "no
  // default input audio device".
  std::string operator()(const AudioError::NoDefaultDevice& e) const {
    return fmt::format("no default {} audio device", e.kind);
  }
  std::string operator()(const AudioError::NoDeviceNamed& e) const {
    return fmt::format("no {} device named {}", e.kind, e.name);
  }
  std::string operator()(const AudioError::Unsupported& e) const {
    return fmt::format("device {} does not support {}", e.device, e.what);
  }
  // From here on the errors carry the layer's own error, whose text is appended unchanged.
  std::string operator()(const AudioError::ListDevices& e) const {
    return "listing the devices failed: " + e.err.text;
  }
  std::string operator()(const AudioError::DeviceName& e) const {
    return "reading a device name failed: " + e.err.text;
  }
  std::string operator()(const AudioError::SupportedConfigs& e) const {
    return "listing the supported stream configurations failed: " + e.err.text;
  }
  std::string operator()(const AudioError::DefaultConfig& e) const {
    return "reading the default stream configuration failed: " + e.err.text;
  }
  std::string operator()(const AudioError::BuildStream& e) const {
    return "building the stream failed: " + e.err.text;
  }
  std::string operator()(const AudioError::PlayStream& e) const {
    return "starting the stream failed: " + e.err.text;
  }
};

}  // namespace

std::string AudioError::message() const {
  return std::visit(Text{}, value);
}

}  // namespace vl::audio
