#pragma once
// What the session needs from the world, behind small seams so tests can make the connection,
// the encoder, the audio openers and the reconnect pauses fail or run fast on demand. The real
// ones come from `real_session_deps`.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vl/audio/capture.hpp"
#include "vl/audio/playback.hpp"
#include "vl/client_core/client.hpp"
#include "vl/client_core/encoder.hpp"
#include "vl/engine/address.hpp"
#include "vl/engine/engine_state.hpp"
#include "vl/engine/session.hpp"

namespace vl::engine {

using client_core::ClientError;
using client_core::ConnectOptions;

// One connection of a session, as the session uses it.
class SessionConnection {
 public:
  virtual ~SessionConnection() = default;
  // From the handshake's Welcome.
  virtual const protocol::Identity& identity() const = 0;
  virtual protocol::Role role() const = 0;
  virtual const std::vector<protocol::Channel>& channels() const = 0;
  // Client::send and Client::send_voice.
  virtual asio::awaitable<std::expected<void, ClientError>> send(protocol::ClientMessage msg) = 0;
  virtual std::expected<void, ClientError> send_voice(std::span<const std::uint8_t> packet) = 0;
  // The two receivers, handed over once for the session's wait.
  virtual runtime::Receiver<protocol::ServerMessage> take_server_rx() = 0;
  virtual runtime::Receiver<protocol::VoicePacket> take_voice_rx() = 0;
  // The orderly end (Goodbye, then close); never fails.
  virtual asio::awaitable<void> close() = 0;
  // The real connection underneath, for the engine services that take one; null in fakes.
  virtual client_core::Client* client() { return nullptr; }
};
using ConnectResult = std::expected<std::unique_ptr<SessionConnection>, ClientError>;

// Encodes one 480-sample frame into at most 1275 bytes.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  virtual std::expected<std::size_t, client_core::VoiceCodecError> encode(
      std::span<const float> frame,
      std::span<std::uint8_t, client_core::kMaxPacketBytes> out) = 0;
};

struct SessionDeps {
  // Name lookup for a server text that is no literal address.
  HostLookup lookup;
  std::function<asio::awaitable<ConnectResult>(ConnectOptions)> connect;
  std::function<std::expected<std::unique_ptr<FrameEncoder>, client_core::VoiceCodecError>()>
      make_encoder;
  std::function<std::expected<audio::CaptureStream, audio::AudioError>(
      const std::optional<std::string>&)>
      open_capture;
  std::function<std::expected<audio::PlaybackStream, audio::AudioError>(
      const std::optional<std::string>&)>
      open_playback;
  // The pause between reconnect attempts.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // Seeds the choice of the first branch checked in each pass.
  std::uint32_t seed = 0;

  // The engine's own services (presence, hotkey, device lists); an empty one does nothing.
  std::function<asio::awaitable<void>(EngineState&, std::optional<std::uint32_t> own_user_id,
                                      SessionConnection* connection, bool forced)>
      update_presence;
  std::function<void(EngineState&)> drain_hotkey_events;
  std::function<asio::awaitable<void>(EngineState&, std::string key)> rebind_hotkey;
  std::function<asio::awaitable<void>(EngineState&, bool on)> set_global_hotkey_enabled;
  std::function<void(EngineState&)> send_device_lists;
};

// run_session with every seam given: the session's whole behaviour, for tests and benchmarks.
asio::awaitable<SessionResult> run_session_with(EngineState& state, cmd::Connect connect,
                                                SessionDeps deps);

// The system resolver, the real Client on `loop`, the Opus encoder, the ALSA openers and a
// timer on the loop.
SessionDeps real_session_deps(asio::io_context& loop);

// What `run_session` runs with: the real deps and the engine's own services on `state`.
SessionDeps engine_session_deps(EngineState& state);

// The seam over a real connection (for tests that mix real and injected parts).
std::unique_ptr<SessionConnection> wrap_client(client_core::Client client);
std::unique_ptr<FrameEncoder> wrap_encoder(client_core::VoiceEncoder encoder);

}  // namespace vl::engine
