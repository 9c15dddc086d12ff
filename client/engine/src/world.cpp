/*
 * Connects the session's interfaces to the real network client, audio devices and timer.
 * client_connector awaits a connection and wraps the resulting client in a ClientConnection, which
 * forwards calls until close takes the client out. The device functions choose between a named
 * device and automatic selection.
 */
#include "vl/engine/world.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vl::engine {

namespace {

class ClientConnection final : public SessionConnection {
 public:
  explicit ClientConnection(client_core::Client client) : client_(std::move(client)) {}

  // This and the other accessors that use client_ unchecked must not be called after close.
  // written and client are the ones that allow for an empty client_.
  const protocol::Identity& identity() const override { return client_->identity; }
  protocol::Role role() const override { return client_->role; }
  const std::vector<protocol::Channel>& channels() const override { return client_->channels; }
  asio::awaitable<std::expected<void, ClientError>> send(protocol::ClientMessage msg) override {
    co_return co_await client_->send(std::move(msg));
  }
  std::uint64_t written() const override {
    return client_ ? client_->send_stream->stream.written() : written_at_close_;
  }
  std::expected<void, ClientError> send_voice(std::span<const std::uint8_t> packet) override {
    return client_->send_voice(packet);
  }
  runtime::Receiver<protocol::ServerMessage> take_server_rx() override {
    return std::move(client_->server_rx);
  }
  runtime::Receiver<protocol::VoicePacket> take_voice_rx() override {
    return std::move(client_->voice_rx);
  }
  client_core::Client* client() override { return client_ ? &*client_ : nullptr; }
  asio::awaitable<void> close() override {
    if (!client_) co_return;
    // Read while the stream still exists, so written keeps reporting the final count after the
    // close.
    written_at_close_ = client_->send_stream->stream.written();
    // The client is moved into the coroutine and client_ emptied before the first suspension. A
    // second close that arrives during the wait finds nothing and returns at once, and client
    // gives null.
    client_core::Client client = std::move(*client_);
    client_.reset();
    co_await client_core::Client::close(std::move(client));
  }

 private:
  std::optional<client_core::Client> client_;  // empty once closed
  std::uint64_t written_at_close_ = 0;
};

}  // namespace

DeviceLister default_device_lister() {
  return [](audio::Direction dir) { return audio::list_audio_devices(dir); };
}

std::expected<audio::CaptureStream, audio::AudioError> open_capture_device(
    const std::optional<std::string>& name) {
  // Only nullopt selects automatically; an empty string still counts as an explicit name.
  return name ? audio::open_capture_explicit(*name) : audio::open_capture_auto();
}

std::expected<audio::PlaybackStream, audio::AudioError> open_playback_device(
    const std::optional<std::string>& name) {
  return name ? audio::open_playback_explicit(*name) : audio::open_playback_auto();
}

asio::awaitable<void> sleep_on_loop(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  // as_tuple delivers the wait's error as a value, which is dropped here, so an aborted wait ends
  // the pause instead of throwing from it.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

std::unique_ptr<SessionConnection> wrap_client(client_core::Client client) {
  return std::make_unique<ClientConnection>(std::move(client));
}

Connector client_connector(asio::io_context& loop) {
  // The loop is held by reference and must outlive the connector's use. An asio awaitable starts
  // lazily and reads loop through this closure, so the Connector must also stay alive until the
  // coroutine has started.
  return [&loop](ConnectOptions options) -> asio::awaitable<ConnectResult> {
    auto client = co_await client_core::Client::connect(loop, std::move(options));
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return wrap_client(std::move(*client));
  };
}

}  // namespace vl::engine
