/*
 * Decides when a header-only refresh must go out: a fixed number at the start, then one after each
 * idle gap without voice.
 */
#include "vl/client_core/voice_refresh.hpp"

#include <algorithm>

namespace vl::client_core {

VoiceRefresh::VoiceRefresh(Clock::time_point announced)
    : announced_(announced), last_sent_(announced) {}

void VoiceRefresh::voice_sent(Clock::time_point at) {
  // An older time point must not move the idle deadline back.
  last_sent_ = std::max(last_sent_, at);
  last_voice_ = at;
}

VoiceRefresh::Clock::time_point VoiceRefresh::due() const {
  if (start_done_ < kStartCount) return announced_ + kStartGap * (start_done_ + 1);
  return last_sent_ + kIdleGap;
}

bool VoiceRefresh::take(Clock::time_point now) {
  if (start_done_ < kStartCount) {
    // The slot is used up even if recent voice makes the refresh needless, so due() moves on
    // either way.
    ++start_done_;
    if (last_voice_ && now - *last_voice_ < kRecentVoice) return false;
  } else if (now - last_sent_ < kIdleGap) {
    return false;  // voice went out meanwhile: due() has moved on
  }
  last_sent_ = now;
  return true;
}

}  // namespace vl::client_core
