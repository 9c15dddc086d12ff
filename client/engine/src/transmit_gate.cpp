/*
 * Decides for each frame whether captured audio is sent and when the speaking state changes. The
 * caller keeps transmit_gate's hangover count between frames, while CaptureTrack holds the state
 * that turns gate results into start and stop reports.
 */
#include "vl/engine/transmit_gate.hpp"

#include <cmath>

namespace vl::engine {

// Root mean square: {0.5, -0.5} gives 0.5. The empty case avoids a division by zero.
float frame_loudness(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

bool transmit_gate(const GateInput& in, std::uint32_t& hangover_left) {
  if (!in.in_voice || in.muted) return false;
  switch (in.settings.mode) {
    case PttMode::PushToTalk:
      return in.ptt_pressed;
    case PttMode::VoiceActivation:
      if (in.loudness >= in.settings.vad_threshold) {
        // With hangover_frames at 2, two quiet frames after the last loud one still pass and the
        // third is held back.
        hangover_left = in.settings.hangover_frames;
        return true;
      }
      if (hangover_left > 0) {
        --hangover_left;
        return true;
      }
      return false;
    default:
      return true;
  }
}

std::optional<bool> CaptureTrack::after_gate(bool open) {
  if (open) {
    speak_hold = kSpeakHoldFrames;
    if (self_speaking) return std::nullopt;
    self_speaking = true;
    return true;
  }
  if (!self_speaking) return std::nullopt;
  // If the hold were 3, three closed frames would be absorbed and the fourth would report false.
  // An open frame refills the hold, so short gaps cause no reports.
  if (speak_hold > 0) {
    --speak_hold;
    return std::nullopt;
  }
  self_speaking = false;
  return false;
}

}  // namespace vl::engine
