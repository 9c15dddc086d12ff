/*
 * Gives PttMode and ChatChange values their names as string literals, so the returned views stay
 * valid.
 */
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

std::string_view name(ChatChange change) noexcept {
  switch (change) {
    case ChatChange::Post:
      return "Post";
    case ChatChange::Edit:
      return "Edit";
    case ChatChange::Delete:
      return "Delete";
  }
  // Reached only by a value outside the enumerators, which then reads as Post.
  return "Post";
}

}  // namespace vl::engine
