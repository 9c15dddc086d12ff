#pragma once
// The rules of the captured-frame branch, as plain code over values: loudness, the microphone
// level cadence, the transmit gate and the own speaking state. The session reads the shared
// capture control, calls these and does the sending.

#include <cstdint>
#include <optional>
#include <span>

#include "vl/engine/commands.hpp"

namespace vl::engine {

inline constexpr std::uint32_t kMicLevelInterval = 10;  // frames between MicLevel events
inline constexpr std::uint32_t kSpeakHoldFrames = 10;   // closed frames before speaking ends

// Root mean square in 32-bit float arithmetic (squares summed in order); 0.0 for no samples.
float frame_loudness(std::span<const float> samples);

// What the gate looks at for one frame.
struct GateInput {
  bool muted = false;
  TransmitSettings settings;
  bool ptt_pressed = false;
  float loudness = 0.0f;
  bool in_voice = false;  // the session has joined a voice channel
};

// Open or closed for this frame. Outside a voice channel or muted it is closed and the
// hang-over is left alone: nobody could hear the voice. Voice activation refills
// `hangover_left` on a loud frame and counts it down on quiet ones.
bool transmit_gate(const GateInput& in, std::uint32_t& hangover_left);

// Per connection: the MicLevel cadence and the own speaking state.
struct CaptureTrack {
  std::uint32_t frame_count = 0;  // wrapping
  bool self_speaking = false;
  std::uint32_t speak_hold = 0;

  // Counts the frame; true when its loudness is to be reported as MicLevel.
  bool count_frame() { return ++frame_count % kMicLevelInterval == 0; }
  // Follows the gate's decision; the new speaking state when it changed.
  std::optional<bool> after_gate(bool open);
};

}  // namespace vl::engine
