#include "vl/engine/format.hpp"

namespace vl::engine {

std::string_view name(PttMode mode) noexcept {
  switch (mode) {
    case PttMode::PushToTalk:
      return "PushToTalk";
    case PttMode::VoiceActivation:
      return "VoiceActivation";
    case PttMode::AlwaysOn:
      return "AlwaysOn";
  }
  return "AlwaysOn";  // any other index transmits as always on
}

}  // namespace vl::engine
