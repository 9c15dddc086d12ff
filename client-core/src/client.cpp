/*
 * Connects a client to its server and then carries control messages and voice. Connecting runs in
 * a fixed order: the QUIC link, the greeting on the control stream, the UDP voice socket, then
 * three detached coroutines that read control frames, read voice datagrams and repeat the
 * header-only datagram. These coroutines share the voice socket, the sequence counter, the refresh
 * schedule and a shutdown signal with the Client. Outgoing control messages pass through one
 * mutex-guarded stream, while voice goes straight to the socket. Closing sends a goodbye, raises
 * the shutdown signal, closes the connection and leaves the endpoint to a last coroutine.
 */
#include "vl/client_core/client.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <random>
#include <utility>

#include "vl/client_core/framing.hpp"
#include "vl/client_core/tls.hpp"
#include "vl/client_core/voice_refresh.hpp"
#include "vl/protocol/format.hpp"
#include "vl/runtime/deadline.hpp"
#include "vl/runtime/log.hpp"

namespace vl::client_core {
namespace {

namespace proto = vl::protocol;
using asio::ip::udp;
using vl::runtime::OneshotSender;
using vl::runtime::WatchReceiver;
using Result = std::expected<void, ClientError>;

// Covers the wait for the stream's mutex as well as the write, so a send stuck in front of the
// goodbye cannot hold up closing for longer.
constexpr auto kGoodbyeDeadline = std::chrono::milliseconds(250);
constexpr auto kEndpointCloseBound = std::chrono::milliseconds(500);

// Our own deadline decides; the transport's bound only stops a set-up nobody waits for.
constexpr auto kTransportHandshakeSlack = std::chrono::seconds(1);

// Taking ClientError by value lets callers pass any of its alternatives, and the result converts
// to an expected of any value type.
std::unexpected<ClientError> fail(ClientError e) {
  return std::unexpected(std::move(e));
}

// Runs `op` unless the shutdown signal changes (or its sender goes) first. nullopt: the
// task is to end. When both are ready in the same pass, which one counts is random.
template <class T>
asio::awaitable<std::optional<T>> unless_shutdown(WatchReceiver<bool>& shutdown,
                                                  asio::awaitable<T> op, std::minstd_rand& rng) {
  auto ex = co_await asio::this_coro::executor;
  // The group cancels the slower operation but completes only when both have ended. Anything `op`
  // refers to in the caller's frame, such as a receive buffer, is therefore no longer in use on
  // return.
  auto [order, stop_error, changed, op_error, value] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, shutdown.changed(), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(op), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)stop_error;
  // Index 0 is the shutdown wait. When it finished first, the result or exception of `op` is
  // dropped, even if `op` completed too.
  if (order[0] == 0) co_return std::nullopt;
  // An exception out of `op` goes on to the calling task instead of passing for a shutdown.
  if (op_error) std::rethrow_exception(op_error);
  // Here `op` finished first, which got the shutdown wait cancelled, so the receiver is asked
  // directly as well. If a stop is ready, an even random number drops the finished value and an
  // odd one returns it; the stop then still waits for the next call.
  const bool stop_ready = changed || shutdown.has_changed() || shutdown.sender_gone();
  if (stop_ready && (rng() & 1u) == 0) co_return std::nullopt;
  co_return std::move(value);
}

// Seeded once for each task; the generator then lives in that task's frame and is shared with
// nobody.
std::minstd_rand task_rng() {
  std::random_device rd;
  return std::minstd_rand(rd());
}

struct Received {
  std::error_code ec;
  std::size_t n = 0;
};

// `buf` and `from` are borrowed until the receive has ended, cancelled or not. The receive's error
// comes back as a value, because a thrown one would be rethrown by unless_shutdown and end the
// caller by exception.
asio::awaitable<Received> receive_datagram(udp::socket& socket, std::span<std::uint8_t> buf,
                                           udp::endpoint& from) {
  auto [ec, n] =
      co_await socket.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                         asio::experimental::as_tuple(asio::use_awaitable));
  co_return Received{ec, n};
}

// The control stream's reader: hands every ServerMessage to the engine until the stream
// fails, the engine's receiver is gone or shutdown. `done` goes with the frame.
asio::awaitable<void> control_read_task(vl::quic::Stream stream, WatchReceiver<bool> shutdown,
                                        vl::runtime::Sender<proto::ServerMessage> tx,
                                        OneshotSender<std::monostate> done) {
  (void)done;
  auto rng = task_rng();
  for (;;) {
    // Three layers: an empty `got` means shutdown, an error in `*got` means the stream failed, and
    // `**got` is the message.
    auto got = co_await unless_shutdown(shutdown, client_core::read_frame(stream), rng);
    if (!got) co_return;
    if (!*got) {
      VL_TRACE(kClientLogTarget, "client: control read ended",
               vl::log::kv("err", got->error().debug()));
      co_return;
    }
    // A failed send means that the receiving side is gone, so reading on would serve nobody.
    if (!tx.send(std::move(**got))) co_return;
  }
}

// The voice socket's reader: datagrams from voice_addr become VoicePackets.
asio::awaitable<void> voice_recv_task(std::shared_ptr<udp::socket> socket, udp::endpoint voice_addr,
                                      WatchReceiver<bool> shutdown,
                                      vl::runtime::Sender<proto::VoicePacket> tx,
                                      OneshotSender<std::monostate> done) {
  (void)done;
  auto rng = task_rng();
  // Both `buf` and `from` are overwritten by each receive, so a datagram has to be parsed before
  // the next pass.
  std::vector<std::uint8_t> buf(proto::kMaxVoiceDatagram);  // zero-filled once, reused
  udp::endpoint from;
  for (;;) {
    auto got = co_await unless_shutdown(shutdown, receive_datagram(*socket, buf, from), rng);
    if (!got) co_return;
    // A socket error ends the task for good, whereas a foreign or malformed datagram below costs
    // only that one datagram.
    if (got->ec) {
      VL_WARN(kClientLogTarget, "client: voice recv", vl::log::kv("err", got->ec.message()));
      co_return;
    }
    // Address and port must both match. The check comes before parsing, so datagrams from
    // elsewhere produce no log line either.
    if (from != voice_addr) continue;
    // A header alone is the relay keeping us reachable, not voice.
    if (got->n == proto::kServerVoiceHeader) continue;
    // Only the first n bytes belong to this datagram: after one of 200 bytes, one of 60 leaves 140
    // old bytes behind it in the buffer.
    auto packet = proto::parse_server_datagram(std::span<const std::uint8_t>(buf.data(), got->n));
    if (!packet) {
      VL_TRACE(kClientLogTarget, "client: malformed voice datagram",
               vl::log::kv("err", packet.error()));
      continue;
    }
    if (!tx.send(std::move(*packet))) co_return;
  }
}

// Closes the endpoint and gives its connections at most 500 ms to finish.
asio::awaitable<void> close_task(vl::quic::Endpoint endpoint, OneshotSender<std::monostate> done) {
  (void)done;
  // Closing comes before the wait, which would otherwise have nothing to bring it to an end early.
  // The endpoint is held by value in this frame, so it stays alive while its connections finish,
  // even after the Client is gone.
  endpoint.close(0, "bye");
  (void)co_await endpoint.wait_idle(kEndpointCloseBound);
}

// A handle and the sender its task keeps until it ends.
std::pair<OneshotSender<std::monostate>, TaskHandle> task_pair() {
  // No task sends a value through `tx`. Destroying it with the task's frame is the signal, so a
  // task counts as ended however it leaves: by return or by exception.
  auto [tx, rx] = vl::runtime::make_oneshot<std::monostate>();
  return {std::move(tx), TaskHandle(std::move(rx))};
}

// The header-only datagram that tells the relay where our voice socket is. It carries the next
// sequence number without using it up: it is not voice, and no receiver ever sees it.
void send_header(udp::socket& socket, const udp::endpoint& to, std::uint64_t voice_token,
                 const std::atomic<std::uint32_t>& seq) {
  // Sized for the header alone, with an empty payload. With the counter at 7 the header carries 7,
  // and so does the next voice datagram.
  std::array<std::uint8_t, proto::kClientVoiceHeader> datagram{};
  (void)proto::build_client_datagram(datagram, voice_token, seq.load(std::memory_order_relaxed),
                                     {});
  std::error_code ec;  // a lost one is no failure: UDP loses anyway, and the next follows
  socket.send_to(asio::buffer(datagram), to, 0, ec);
}

// Sends the header again as `refresh` says, until shutdown.
asio::awaitable<void> voice_refresh_task(std::shared_ptr<udp::socket> socket, udp::endpoint to,
                                         std::uint64_t voice_token,
                                         std::shared_ptr<std::atomic<std::uint32_t>> seq,
                                         std::shared_ptr<VoiceRefresh> refresh,
                                         WatchReceiver<bool> shutdown) {
  auto rng = task_rng();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The closure needs a name that lives as long as the loop: a coroutine lambda reaches its
  // captures through the closure object, so a temporary would leave the wait with a dangling
  // reference to the timer.
  auto wait = [&timer]() -> asio::awaitable<bool> {
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  for (;;) {
    // due() is read anew on each pass because take() and voice_sent() both change the schedule.
    // Voice sent during the sleep does not move the running timer; take() sorts that out when it
    // fires.
    timer.expires_at(refresh->due());
    // The test is on the optional, so it asks whether shutdown won, not whether the timer wait
    // succeeded.
    if (!co_await unless_shutdown(shutdown, wait(), rng)) co_return;
    if (refresh->take(VoiceRefresh::Clock::now())) send_header(*socket, to, voice_token, *seq);
  }
}

Result send_datagram(udp::socket& socket, const udp::endpoint& to, std::uint64_t voice_token,
                     std::atomic<std::uint32_t>& seq, std::span<const std::uint8_t> packet) {
  // The number is used up before anything can fail. If packet 5 is too large or cannot be sent,
  // the next one is still 6. After 2^32 - 1 the counter wraps to 0.
  const std::uint32_t number = seq.fetch_add(1, std::memory_order_relaxed);
  std::array<std::uint8_t, proto::kMaxVoiceDatagram> datagram{};
  const auto len = proto::build_client_datagram(datagram, voice_token, number, packet);
  if (!len) {
    // Limited before the cast, which would otherwise wrap: a size of 2^32 + 10 would be reported
    // as 10.
    const auto p = std::min<std::size_t>(packet.size(), std::numeric_limits<std::uint32_t>::max());
    return fail(ClientError::MessageTooLarge{static_cast<std::uint32_t>(p)});
  }
  std::error_code ec;
  socket.send_to(asio::buffer(datagram.data(), *len), to, 0, ec);
  // A full send buffer on the non-blocking socket also arrives here, as an Io error for the
  // caller.
  if (ec) return fail(ClientError::Io{ec, ec.message()});
  return {};
}

// Port 0 lets the system choose a free one. Each step runs only if the one before it succeeded, so
// `ec` still holds the first failure at the end.
std::expected<std::shared_ptr<udp::socket>, ClientError> bind_voice_socket(asio::io_context& loop) {
  auto socket = std::make_shared<udp::socket>(loop);
  std::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(udp::v4(), 0), ec);
  // Sends must never block the loop: a full send buffer loses the datagram instead.
  if (!ec) socket->non_blocking(true, ec);
  if (ec) return fail(ClientError::Io{ec, ec.message()});
  return socket;
}

// Used for a late handshake and for a late greeting, so callers see the same error for both.
ClientError handshake_timed_out() {
  vl::quic::Error timed_out;
  timed_out.kind = vl::quic::ErrorKind::handshake_timeout;
  return ClientError::QuicHandshake{timed_out};
}

// What connecting builds before the control stream opens: a bound endpoint and a connection
// whose handshake finished within the connect timeout. The connection needs its endpoint
// alive, so the two travel together.
struct Link {
  // Declared first and so destroyed last: the connection goes while its endpoint still exists.
  vl::quic::Endpoint endpoint;
  vl::quic::Connection connection;
};

// `o` is a reference kept across suspensions, so the caller's options must stay in place until
// this coroutine ends.
asio::awaitable<std::expected<Link, ClientError>> set_up_link(asio::io_context& loop,
                                                              const ConnectOptions& o) {
  auto endpoint = vl::quic::Endpoint::client(loop, udp::endpoint(udp::v4(), 0));
  if (!endpoint) co_return fail(ClientError::Io{endpoint.error().system, endpoint.error().detail});

  // A view of the string's bytes without a copy, valid as long as `o` is.
  const auto alpn = std::span(reinterpret_cast<const std::uint8_t*>(o.alpn.data()), o.alpn.size());
  auto config = quic_client_config(o.root_pems, alpn, o.keep_alive, o.idle_timeout);
  if (!config) co_return fail(ClientError::Tls{config.error().text});
  config->transport.handshake_timeout = transport_handshake_timeout(o.connect_timeout);

  auto connection = endpoint->start_connect(o.server_addr, o.server_name, *config);
  if (!connection) co_return fail(ClientError::QuicConnect{o.server_addr, connection.error()});

  // The outer layer is empty when our deadline passed; the inner one holds the handshake's own
  // failure.
  auto done = co_await vl::runtime::with_timeout(o.connect_timeout, connection->handshake());
  if (!done) co_return fail(handshake_timed_out());
  if (!*done) co_return fail(ClientError::QuicHandshake{done->error()});
  co_return Link{std::move(*endpoint), std::move(*connection)};
}

// Hello goes out first; the first answer is Welcome, or an Error refusing us, and anything
// else is the server's fault.
asio::awaitable<std::expected<proto::server::Welcome, ClientError>> greet(vl::quic::Stream& stream,
                                                                          const ConnectOptions& o) {
  // There is no deadline in here; connect() puts one around the whole exchange.
  proto::client::Hello hello;
  hello.version = proto::PROTOCOL_VERSION;
  hello.client_token = o.client_token;
  hello.name = o.name;
  hello.account_id = o.account_id;
  hello.admin_token = o.admin_token;
  if (auto w = co_await client_core::write_frame(stream, std::move(hello)); !w) {
    co_return fail(std::move(w.error()));
  }
  // Reads exactly one frame. Whatever the server sends after it is left on the stream for
  // control_read_task.
  auto answer = co_await client_core::read_frame(stream);
  if (!answer) co_return fail(std::move(answer.error()));
  if (auto* welcome = std::get_if<proto::server::Welcome>(&*answer)) co_return std::move(*welcome);
  if (auto* error = std::get_if<proto::server::Error>(&*answer)) {
    co_return fail(ClientError::ServerError{error->code, std::move(error->message)});
  }
  // The unexpected message travels inside the error, so the caller can tell what came instead.
  co_return fail(ClientError::UnexpectedFirstMessage{std::move(*answer)});
}

}  // namespace

// 5 s becomes 6 s, while zero and negative timeouts become 1 s. A timeout less than 1 s below the
// maximum gives the maximum; the check precedes the addition because the sum would overflow.
std::chrono::nanoseconds transport_handshake_timeout(std::chrono::nanoseconds connect_timeout) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  if (connect_timeout > kMax - kTransportHandshakeSlack) return kMax;
  return std::max(connect_timeout, std::chrono::nanoseconds(0)) + kTransportHandshakeSlack;
}

// A configured address is taken whole, with its own port, and `voice_port` is then ignored.
// Otherwise the voice address is the server's address with only the port replaced.
asio::ip::udp::endpoint voice_address(const ConnectOptions& options, std::uint16_t voice_port) {
  if (options.voice_addr) return *options.voice_addr;
  udp::endpoint addr = options.server_addr;  // keeps IPv6 flow information and scope
  addr.port(voice_port);
  return addr;
}

// Polls without waiting. Only Empty means that the task still runs; a value or any other error
// means that its sender was used or destroyed.
bool TaskHandle::finished() {
  auto r = done_.try_recv();
  return r.has_value() || r.error() != vl::runtime::RecvError::Empty;
}

// The result is ignored because a destroyed sender, reported as an error, is how a task normally
// ends.
asio::awaitable<void> TaskHandle::join() {
  (void)co_await done_.recv();
}

// Every step that can return an error comes before the first co_spawn, so a failed connect leaves
// none of the three background tasks running.
asio::awaitable<std::expected<Client, ClientError>> Client::connect(asio::io_context& loop,
                                                                    ConnectOptions options) {
  auto link = co_await set_up_link(loop, options);
  if (!link) co_return fail(std::move(link.error()));
  VL_DEBUG(kClientLogTarget, "client: handshake ok",
           vl::log::kv("peer", format_addr(link->connection.remote_address())));

  auto stream = link->connection.open_bi();
  if (!stream) co_return fail(ClientError::QuicStream{"open_bi: " + stream.error().message()});
  // A server whose transport stays up but never answers Hello would hold us for ever: the
  // keep-alives keep the connection from going idle.
  auto greeted =
      co_await vl::runtime::with_timeout(options.connect_timeout, greet(*stream, options));
  // The greeting gets the full connect timeout again: with 5 s, the handshake and the greeting
  // together may take up to about 10 s.
  if (!greeted) co_return fail(handshake_timed_out());
  auto welcome = std::move(*greeted);
  if (!welcome) co_return fail(std::move(welcome.error()));

  auto socket = bind_voice_socket(loop);
  if (!socket) co_return fail(std::move(socket.error()));

  Client client(std::move(link->endpoint), std::move(link->connection));
  client.identity = std::move(welcome->identity);
  client.role = welcome->role;
  client.channels = std::move(welcome->channels);
  // Read from client.identity because the one in `welcome` has already been moved from.
  client.user_id = client.identity.user_id;
  client.voice_token = welcome->voice_token;
  client.voice_addr = voice_address(options, welcome->voice_port);
  // Shared with the voice reader and the refresh task, so the socket stays open until the last of
  // them lets go.
  client.voice_socket = std::move(*socket);
  client.voice_seq = std::make_shared<std::atomic<std::uint32_t>>(0);

  // The relay learns our voice address only from our datagrams: announce it now, so voice
  // reaches us before we ever speak, and again on the refresh schedule.
  send_header(*client.voice_socket, client.voice_addr, client.voice_token, *client.voice_seq);
  // Created after the announcement was sent, since the schedule counts from that moment.
  client.voice_refresh = std::make_shared<VoiceRefresh>(VoiceRefresh::Clock::now());

  auto [server_tx, server_rx] = vl::runtime::make_channel<proto::ServerMessage>();
  auto [voice_tx, voice_rx] = vl::runtime::make_channel<proto::VoicePacket>();
  auto [stop_tx, stop_rx] = vl::runtime::make_watch(false);
  client.server_rx = std::move(server_rx);
  client.voice_rx = std::move(voice_rx);

  auto ex = loop.get_executor();
  auto [control_done, control_handle] = task_pair();
  // The reader gets its own copy of the stream handle. This has to come before the original is
  // moved into the SendStream below.
  asio::co_spawn(ex,
                 control_read_task(*stream, stop_tx.subscribe(), std::move(server_tx),
                                   std::move(control_done)),
                 asio::detached);
  auto [voice_done, voice_handle] = task_pair();
  asio::co_spawn(ex,
                 voice_recv_task(client.voice_socket, client.voice_addr, stop_tx.subscribe(),
                                 std::move(voice_tx), std::move(voice_done)),
                 asio::detached);
  // Only the two readers can be joined through these handles; the refresh task has none and simply
  // ends on shutdown.
  client.tasks = {std::move(control_handle), std::move(voice_handle)};
  asio::co_spawn(ex,
                 voice_refresh_task(client.voice_socket, client.voice_addr, client.voice_token,
                                    client.voice_seq, client.voice_refresh, stop_tx.subscribe()),
                 asio::detached);
  // The Client must keep this sender: if it were destroyed when connect() returns, the tasks would
  // take that for a shutdown and end. The move comes after the last subscribe(), which still needs
  // `stop_tx`.
  client.shutdown = std::move(stop_tx);
  (void)stop_rx;
  client.send_stream = std::make_shared<SendStream>(std::move(*stream));
  co_return std::move(client);
}

// Success means that the frame was written to the stream, not that the server acted on it.
asio::awaitable<std::expected<void, ClientError>> Client::send(proto::ClientMessage msg) {
  auto sent = co_await send_tracked(std::move(msg));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return Result{};
}

// Returns the stream's written() mark as it stands right after this frame, which a caller can
// compare with acknowledged(). The mutex is held for the whole write, so frames of concurrent
// sends cannot mix.
asio::awaitable<std::expected<std::uint64_t, ClientError>> Client::send_tracked(
    proto::ClientMessage msg) {
  auto link = send_stream;  // the stream outlives a Client moved away meanwhile
  auto guard = co_await link->mutex.lock();
  // No guard means that the wait for the lock was cancelled; nothing of this message has been
  // written then.
  if (!guard) co_return fail(ClientError::QuicStream{"write len: operation cancelled"});
  auto written = co_await client_core::write_frame(link->stream, std::move(msg));
  if (!written) co_return fail(std::move(written.error()));
  // Read under the lock: no other frame can have been written after this one yet.
  co_return link->stream.written();
}

// Reads without taking the mutex, so it does not wait for a write in progress.
std::uint64_t Client::acknowledged() const {
  return send_stream->stream.acknowledged();
}

std::expected<void, ClientError> Client::send_voice(std::span<const std::uint8_t> packet) {
  auto sent = send_datagram(*voice_socket, voice_addr, voice_token, *voice_seq, packet);
  // Only a datagram that was really sent counts; a failed one must not put off the refresh that
  // keeps the relay informed.
  if (sent) voice_refresh->voice_sent(VoiceRefresh::Clock::now());
  return sent;
}

// Takes the Client by value, so what is left of it is destroyed when this coroutine ends. The
// returned handle covers the endpoint's closing only, not the reader tasks.
asio::awaitable<TaskHandle> Client::close(Client client) {
  proto::ClientMessage goodbye = proto::client::Goodbye{};
  // Neither a timeout nor a write error stops the closing: a timeout leaves `sent` empty and is
  // not logged, an error is only traced.
  auto sent = co_await vl::runtime::with_timeout(kGoodbyeDeadline, client.send(std::move(goodbye)));
  if (sent && !*sent) {
    VL_TRACE(kClientLogTarget, "client: goodbye write failed",
             vl::log::kv("err", sent->error().debug()));
  }
  // Raised after the goodbye but before the connection closes, so the readers have the signal to
  // stop by the time their stream breaks.
  client.shutdown.send(true);
  client.connection.close(0, "client shutdown");
  auto [done, handle] = task_pair();
  // The endpoint moves into its own task, so the caller gets the handle at once and may join it or
  // not.
  asio::co_spawn(co_await asio::this_coro::executor,
                 close_task(std::move(client.endpoint), std::move(done)), asio::detached);
  co_return std::move(handle);
}

// ---- request operations ----

asio::awaitable<Result> Client::join_channel(std::uint8_t channel_id) {
  // Like the other requests below, this only wraps send(). Nothing goes out until the result is
  // awaited, and the Client must stay in place until then because the stream is looked up when the
  // coroutine starts. Any answer from the server arrives through server_rx.
  return send(proto::client::JoinChannel{channel_id});
}
asio::awaitable<Result> Client::set_echo(bool enabled) {
  return send(proto::client::SetEcho{enabled});
}
asio::awaitable<Result> Client::set_presence(proto::Presence presence) {
  return send(proto::client::SetPresence{presence});
}
asio::awaitable<Result> Client::subscribe_chat(std::uint8_t channel_id) {
  return send(proto::client::SubscribeChat{channel_id});
}
asio::awaitable<Result> Client::unsubscribe_chat(std::uint8_t channel_id) {
  return send(proto::client::UnsubscribeChat{channel_id});
}
asio::awaitable<Result> Client::post_message(std::uint8_t channel_id,
                                             std::optional<std::uint64_t> parent_id,
                                             std::string body) {
  return send(proto::client::PostMessage{channel_id, parent_id, std::move(body)});
}
// `before` and `limit` are passed on as given; a limit of 0 is not replaced by a default here.
asio::awaitable<Result> Client::fetch_history(std::uint8_t channel_id,
                                              std::optional<std::uint64_t> before,
                                              std::uint16_t limit) {
  return send(proto::client::FetchHistory{channel_id, before, limit});
}
asio::awaitable<Result> Client::edit_message(std::uint64_t id, std::string body) {
  return send(proto::client::EditMessage{id, std::move(body)});
}
asio::awaitable<Result> Client::delete_message(std::uint64_t id) {
  return send(proto::client::DeleteMessage{id});
}
asio::awaitable<Result> Client::create_channel(std::string name, proto::ChannelKind kind) {
  return send(proto::client::CreateChannel{std::move(name), kind});
}
asio::awaitable<Result> Client::edit_channel(std::uint8_t id, std::string name,
                                             proto::ChannelKind kind) {
  return send(proto::client::EditChannel{id, std::move(name), kind});
}
asio::awaitable<Result> Client::delete_channel(std::uint8_t id) {
  return send(proto::client::DeleteChannel{id});
}
// The list goes into the message unchanged: this method does not look for duplicate or missing
// ids.
asio::awaitable<Result> Client::reorder_channels(std::vector<std::uint8_t> ids) {
  return send(proto::client::ReorderChannels{std::move(ids)});
}
// Neither this nor ban() looks at the client's own role before sending.
asio::awaitable<Result> Client::kick(std::uint32_t user_id) {
  return send(proto::client::Kick{user_id});
}
asio::awaitable<Result> Client::ban(std::uint32_t user_id) {
  return send(proto::client::Ban{user_id});
}

}  // namespace vl::client_core
