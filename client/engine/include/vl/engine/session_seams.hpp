#pragma once
// What the session needs beside the engine's outside world (EngineState::world): the encoder,
// the order of its branches and the engine's own services, behind small seams so tests can make
// them fail or watch them. The defaults are the real ones; `engine_session_deps` adds a random
// seed.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vl/client_core/encoder.hpp"
#include "vl/engine/engine_commands.hpp"
#include "vl/engine/engine_state.hpp"

namespace vl::engine {

// Encodes one 480-sample frame into at most 1275 bytes.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  virtual std::expected<std::size_t, client_core::VoiceCodecError> encode(
      std::span<const float> frame, std::span<std::uint8_t, client_core::kMaxPacketBytes> out) = 0;
};

std::unique_ptr<FrameEncoder> wrap_encoder(client_core::VoiceEncoder encoder);
// A new Opus encoder behind the seam; fails as client_core::new_voice_encoder does.
std::expected<std::unique_ptr<FrameEncoder>, client_core::VoiceCodecError> new_frame_encoder();

// The outside world is the state's (EngineState::world); these are the session's own seams.
struct SessionDeps {
  // Optional: new_frame_encoder. One encoder per connection.
  std::function<std::expected<std::unique_ptr<FrameEncoder>, client_core::VoiceCodecError>()>
      make_encoder = new_frame_encoder;
  // Optional: 0. Seeds the choice of the first branch checked in each pass.
  std::uint32_t seed = 0;
  // Optional: the engine's own (the idle engine's too); tests give their own.
  EngineServices services;
};

// What `run_session` runs with: the defaults and a random seed.
SessionDeps engine_session_deps();

}  // namespace vl::engine
