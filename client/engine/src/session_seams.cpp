/*
 * Puts the client_core voice encoder behind the FrameEncoder interface and supplies the session's
 * default dependencies. new_frame_encoder creates a codec and hands it to wrap_encoder, which
 * moves it into a heap object that the caller owns.
 */
#include "vl/engine/session_seams.hpp"

#include <random>

namespace vl::engine {

namespace {

class OpusFrameEncoder final : public FrameEncoder {
 public:
  explicit OpusFrameEncoder(client_core::VoiceEncoder encoder) : encoder_(std::move(encoder)) {}
  std::expected<std::size_t, client_core::VoiceCodecError> encode(
      std::span<const float> frame,
      std::span<std::uint8_t, client_core::kMaxPacketBytes> out) override {
    return client_core::encode_voice_frame(encoder_, frame, out);
  }

 private:
  client_core::VoiceEncoder encoder_;
};

}  // namespace

std::unique_ptr<FrameEncoder> wrap_encoder(client_core::VoiceEncoder encoder) {
  return std::make_unique<OpusFrameEncoder>(std::move(encoder));
}

std::expected<std::unique_ptr<FrameEncoder>, client_core::VoiceCodecError> new_frame_encoder() {
  auto encoder = client_core::new_voice_encoder();
  // A codec that can't be created comes back as its own error, so a pointer that is returned is
  // not null.
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  return wrap_encoder(std::move(*encoder));
}

SessionDeps engine_session_deps() {
  SessionDeps deps;
  deps.seed = std::random_device{}();
  return deps;
}

}  // namespace vl::engine
