#pragma once
// The engine's outside world in one record (EngineWorld): where its connections, audio devices,
// hotkey, device lists, pauses and time come from, for the engine and its sessions alike. Each
// member says whether it must be given; every default is the real one, and tests replace members.
//
// Beside it, and not part of it: the session's own seams (SessionDeps: its encoder, the order of
// its branches and the engine's services, session_seams.hpp), and how run_engine is run
// (EngineHooks, engine.hpp, which carries this record). Three records serve code that runs
// before the engine or beside it, on other threads and never in a session: WaitClock (the
// blocking waits of the program's start and end), RandomSource (the identity token, drawn when
// the settings load) and HostingOptions (the LAN server the interface starts).

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vl/audio/capture.hpp"
#include "vl/audio/device_list.hpp"
#include "vl/audio/playback.hpp"
#include "vl/client_core/client.hpp"
#include "vl/engine/address.hpp"
#include "vl/engine/clock.hpp"
#include "vl/engine/hotkey_service.hpp"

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
  // Where the last frame written ends in the control stream (Hello included), so the session
  // sees whether anything went out since a frame of its own.
  virtual std::uint64_t written() const = 0;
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
using Connector = std::function<asio::awaitable<ConnectResult>(ConnectOptions)>;

using CaptureOpener = std::function<std::expected<audio::CaptureStream, audio::AudioError>(
    const std::optional<std::string>&)>;
using PlaybackOpener = std::function<std::expected<audio::PlaybackStream, audio::AudioError>(
    const std::optional<std::string>&)>;
// Lists the audio devices of one direction (the audio layer's list_audio_devices).
using DeviceLister =
    std::function<std::expected<std::vector<audio::DeviceEntry>, audio::AudioError>(
        audio::Direction)>;
DeviceLister default_device_lister();

// The chosen device, or the audio layer's automatic choice when `name` is absent.
std::expected<audio::CaptureStream, audio::AudioError> open_capture_device(
    const std::optional<std::string>& name);
std::expected<audio::PlaybackStream, audio::AudioError> open_playback_device(
    const std::optional<std::string>& name);

// A timer on the awaiting task's executor.
asio::awaitable<void> sleep_on_loop(std::chrono::milliseconds pause);

// The real Client on `loop`, behind the session's seam.
Connector client_connector(asio::io_context& loop);
// The seam over a real connection (for tests that mix real and injected parts).
std::unique_ptr<SessionConnection> wrap_client(client_core::Client client);

struct EngineWorld {
  // Optional: the steady clock. Read by the loops (the idle engine's, the session's) when they
  // wake and by the session's set-up and reconnect after their waits; every rule and handler
  // takes the time from them.
  std::function<EngineClock::time_point()> clock = [] { return EngineClock::now(); };
  // Optional: a timer on the loop. The pause between reconnect attempts.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep = sleep_on_loop;
  // Optional: the system's resolver. Name lookup for a server text that is no literal address.
  HostLookup lookup = system_lookup;
  // Required by a session. run_engine sets the real Client on its loop when it is empty, as only
  // run_engine has the loop.
  Connector connect;
  // Optional: the audio layer's devices (open_capture_device, open_playback_device).
  CaptureOpener open_capture = open_capture_device;
  PlaybackOpener open_playback = open_playback_device;
  // Optional: the X11 service.
  HotkeyServiceFactory hotkey_service = create_x11_hotkey_service;
  // Optional: the audio layer's lists.
  DeviceLister list_devices = default_device_lister();
};

}  // namespace vl::engine
