#include "vl/engine/session_seams.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

namespace vl::engine {

namespace {

class ClientConnection final : public SessionConnection {
 public:
  explicit ClientConnection(client_core::Client client) : client_(std::move(client)) {}

  const protocol::Identity& identity() const override { return client_->identity; }
  protocol::Role role() const override { return client_->role; }
  const std::vector<protocol::Channel>& channels() const override { return client_->channels; }
  asio::awaitable<std::expected<void, ClientError>> send(protocol::ClientMessage msg) override {
    co_return co_await client_->send(std::move(msg));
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
    client_core::Client client = std::move(*client_);
    client_.reset();
    co_await client_core::Client::close(std::move(client));
  }

 private:
  std::optional<client_core::Client> client_;  // empty once closed
};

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

std::unique_ptr<SessionConnection> wrap_client(client_core::Client client) {
  return std::make_unique<ClientConnection>(std::move(client));
}

std::unique_ptr<FrameEncoder> wrap_encoder(client_core::VoiceEncoder encoder) {
  return std::make_unique<OpusFrameEncoder>(std::move(encoder));
}

SessionDeps real_session_deps(asio::io_context& loop) {
  SessionDeps deps;
  deps.lookup = system_lookup;
  deps.connect = [&loop](ConnectOptions options) -> asio::awaitable<ConnectResult> {
    auto client = co_await client_core::Client::connect(loop, std::move(options));
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return wrap_client(std::move(*client));
  };
  deps.make_encoder =
      []() -> std::expected<std::unique_ptr<FrameEncoder>, client_core::VoiceCodecError> {
    auto encoder = client_core::new_voice_encoder();
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    return wrap_encoder(std::move(*encoder));
  };
  deps.open_capture = [](const std::optional<std::string>& name) {
    return name ? audio::open_capture_explicit(*name) : audio::open_capture_auto();
  };
  deps.open_playback = [](const std::optional<std::string>& name) {
    return name ? audio::open_playback_explicit(*name) : audio::open_playback_auto();
  };
  deps.sleep = [](std::chrono::milliseconds pause) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  };
  deps.seed = std::random_device{}();
  return deps;
}

}  // namespace vl::engine
