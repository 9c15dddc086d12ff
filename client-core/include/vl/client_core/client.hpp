// The client's handle on one connection to a voice server: a QUIC connection whose one
// bidirectional stream carries the control frames, and a UDP socket for voice datagrams.
//
//   auto client = co_await Client::connect(loop, options);   // Hello answered by Welcome
//   co_await client->join_channel(2);
//   client->send_voice(opus_packet);
//   auto msg = co_await client->server_rx.recv();           // nullopt: the connection is gone
//   co_await Client::close(std::move(*client));              // Goodbye, then close
//
// Everything runs on one single-threaded loop (the engine's); nothing here blocks it.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vl/client_core/client_error.hpp"
#include "vl/client_core/voice_refresh.hpp"
#include "vl/protocol/records.hpp"
#include "vl/protocol/voice.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/runtime/async_mutex.hpp"
#include "vl/runtime/channel.hpp"
#include "vl/runtime/oneshot.hpp"
#include "vl/runtime/watch.hpp"

namespace vl::client_core {

// Log target of the connection's events.
inline constexpr const char* kClientLogTarget = "voice_lumna_client_core::client";

// The arguments of one connection attempt; the engine passes a copy to every attempt.
struct ConnectOptions {
  asio::ip::udp::endpoint server_addr;              // the server's control port
  std::string server_name;                          // TLS server name
  std::string alpn = std::string(protocol::kAlpn);  // the one application protocol offered
  std::string name;                                 // display name, copied into Hello
  std::optional<std::uint64_t> account_id;
  std::optional<std::string> admin_token;
  // PEM texts with trusted roots; absent: every server certificate is accepted.
  std::optional<std::vector<std::string>> root_pems;
  // Bound on the QUIC and TLS handshake only; nothing after it has a time limit.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(15);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // Where voice goes; absent: server_addr with the port Welcome announces.
  std::optional<asio::ip::udp::endpoint> voice_addr;
  vl::protocol::ClientToken client_token{};
};

// The transport's own handshake bound for `connect_timeout`: one second beyond it, whatever
// its size (saturating), so the connect deadline always decides.
std::chrono::nanoseconds transport_handshake_timeout(std::chrono::nanoseconds connect_timeout);

// The voice address: `voice_addr` when given, else `server_addr` with only its port replaced.
asio::ip::udp::endpoint voice_address(const ConnectOptions& options, std::uint16_t voice_port);

// Tells when a task started by the client has ended.
class TaskHandle {
 public:
  TaskHandle() = default;  // no task: already finished
  explicit TaskHandle(vl::runtime::OneshotReceiver<std::monostate> done) : done_(std::move(done)) {}
  bool finished();
  // Waits until the task has ended.
  asio::awaitable<void> join();

 private:
  vl::runtime::OneshotReceiver<std::monostate> done_;  // its sender lives in the task's frame
};

// The control stream's sending half behind the lock that keeps frames whole.
struct SendStream {
  explicit SendStream(vl::quic::Stream s) : stream(std::move(s)) {}
  vl::runtime::AsyncMutex mutex;
  vl::quic::Stream stream;  // written only while `mutex` is held
};

class Client {
 public:
  // Sets up the QUIC connection, sends Hello and reads the first answer; on Welcome binds the
  // voice socket, sends one header-only voice datagram (so the relay learns where to send
  // voice before this client ever speaks), starts the two receive tasks and a task that sends
  // the header again as VoiceRefresh schedules it. Fails with Io
  // (endpoint or voice socket), Tls (configuration), QuicConnect, QuicHandshake (failed or
  // not within connect_timeout), QuicStream, Codec, MessageTooLarge, ServerError (the answer
  // was Error) or UnexpectedFirstMessage; nothing is left behind then.
  static asio::awaitable<std::expected<Client, ClientError>> connect(asio::io_context& loop,
                                                                     ConnectOptions options);

  // Writes one frame while holding the send lock, so frames never interleave. Fails with
  // Codec, MessageTooLarge or QuicStream; the connection stays as it is.
  asio::awaitable<std::expected<void, ClientError>> send(vl::protocol::ClientMessage msg);
  // As send, and tells the control-stream offset the frame ends at: the frame reached the
  // server's transport once acknowledged() has come that far.
  asio::awaitable<std::expected<std::uint64_t, ClientError>> send_tracked(
      vl::protocol::ClientMessage msg);
  // Control-stream bytes the server's transport has acknowledged, counted from the start
  // (Hello included) without a gap; it stays where it was once the connection is gone.
  std::uint64_t acknowledged() const;

  // One operation per request of a session; each builds the message and calls send.
  asio::awaitable<std::expected<void, ClientError>> join_channel(std::uint8_t channel_id);
  asio::awaitable<std::expected<void, ClientError>> set_echo(bool enabled);
  asio::awaitable<std::expected<void, ClientError>> set_presence(vl::protocol::Presence presence);
  asio::awaitable<std::expected<void, ClientError>> subscribe_chat(std::uint8_t channel_id);
  asio::awaitable<std::expected<void, ClientError>> unsubscribe_chat(std::uint8_t channel_id);
  asio::awaitable<std::expected<void, ClientError>> post_message(
      std::uint8_t channel_id, std::optional<std::uint64_t> parent_id, std::string body);
  asio::awaitable<std::expected<void, ClientError>> fetch_history(
      std::uint8_t channel_id, std::optional<std::uint64_t> before, std::uint16_t limit);
  asio::awaitable<std::expected<void, ClientError>> edit_message(std::uint64_t id,
                                                                 std::string body);
  asio::awaitable<std::expected<void, ClientError>> delete_message(std::uint64_t id);
  asio::awaitable<std::expected<void, ClientError>> create_channel(std::string name,
                                                                   vl::protocol::ChannelKind kind);
  asio::awaitable<std::expected<void, ClientError>> edit_channel(std::uint8_t id, std::string name,
                                                                 vl::protocol::ChannelKind kind);
  asio::awaitable<std::expected<void, ClientError>> delete_channel(std::uint8_t id);
  asio::awaitable<std::expected<void, ClientError>> reorder_channels(std::vector<std::uint8_t> ids);
  asio::awaitable<std::expected<void, ClientError>> kick(std::uint32_t user_id);
  asio::awaitable<std::expected<void, ClientError>> ban(std::uint32_t user_id);

  // Sends one voice datagram [voice_token][seq][packet] to voice_addr with one send. The
  // sequence number is used up even when the packet is refused. Fails with MessageTooLarge
  // (the packet's length) when 12 + its length exceeds 1500, or Io when the send fails.
  std::expected<void, ClientError> send_voice(std::span<const std::uint8_t> packet);

  // The orderly end: Goodbye (given at most 250 ms), the receive tasks stopped, the
  // connection closed with code 0 and "client shutdown", then the endpoint closed with code
  // 0 and "bye" by a background task that ends within 500 ms; its handle is returned and
  // may be ignored.
  static asio::awaitable<TaskHandle> close(Client client);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  // Handshake results, from Welcome.
  vl::protocol::Identity identity;
  vl::protocol::Role role = vl::protocol::Role::Member;
  std::vector<vl::protocol::Channel> channels;
  std::uint32_t user_id = 0;
  std::uint64_t voice_token = 0;
  asio::ip::udp::endpoint voice_addr;  // where voice datagrams go

  // Bound to 0.0.0.0:0; send_voice sends on it, voice_recv_task receives on it (one loop).
  std::shared_ptr<asio::ip::udp::socket> voice_socket;
  // Voice sequence counter, starts at 0; taken with fetch_add by every voice datagram sent
  // (header-only ones read it without taking it).
  std::shared_ptr<std::atomic<std::uint32_t>> voice_seq;
  // When the header goes out again; send_voice and the refresh task use it, both on the loop.
  std::shared_ptr<VoiceRefresh> voice_refresh;
  // Every frame after the handshake goes through it (send and the request operations).
  std::shared_ptr<SendStream> send_stream;
  vl::quic::Endpoint endpoint;      // owned alone; handed to the close task by close()
  vl::quic::Connection connection;  // closed by close()
  // Watched by both receive tasks; true (or this sender going away) ends them.
  vl::runtime::WatchSender<bool> shutdown;
  std::array<TaskHandle, 2> tasks;  // control_read_task, then voice_recv_task
  // Fed by control_read_task; its end means the control stream is gone.
  vl::runtime::Receiver<vl::protocol::ServerMessage> server_rx;
  // Fed by voice_recv_task; its end means the voice socket is gone.
  vl::runtime::Receiver<vl::protocol::VoicePacket> voice_rx;

 private:
  Client(vl::quic::Endpoint ep, vl::quic::Connection conn)
      : endpoint(std::move(ep)), connection(std::move(conn)) {}
};

}  // namespace vl::client_core
