/*
 * Runs the far side of client connection tests on loopback, as coroutines and handlers on the
 * test's io_context. The QUIC server accepts connections in a loop and serves each in its own
 * coroutine, which records the client's frames and plays the script after the first one. The UDP
 * peer keeps one receive pending and queues what arrives until the test asks for it. Both keep
 * their data in a shared State that the running work also owns, so destroying the fixture stops
 * the work without pulling memory from under it.
 */
#include "support/scripted_server.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "vl/protocol/frame.hpp"
#include "vl/protocol/records.hpp"
#include "vl/quic/tls.hpp"
#include "vl/runtime/deadline.hpp"

namespace vl::client_core::test {

namespace proto = vl::protocol;
using asio::ip::udp;

// Apart from the port the contents are constant, so tests can compare against literal values.
proto::server::Welcome sample_welcome(std::uint16_t voice_port) {
  proto::server::Welcome w;
  w.identity = proto::Identity{42, "Ann", 1234, std::nullopt};
  w.role = proto::Role::Admin;
  w.voice_token = 0x0102030405060708ull;
  w.voice_port = voice_port;
  w.channels = {proto::Channel{0, "Lobby", proto::ChannelKind::Voice},
                proto::Channel{1, "Notes", proto::ChannelKind::Threaded}};
  return w;
}

Script welcome_script(std::uint16_t voice_port) {
  return Script{{proto::ServerMessage{sample_welcome(voice_port)}}, Script::Then::KeepReading};
}

// ---- ScriptedServer ----

struct ScriptedServer::State {
  State(asio::io_context& io_, Script s) : io(io_), script(std::move(s)) {}
  asio::io_context& io;
  Script script;
  std::optional<vl::quic::Endpoint> endpoint;
  Observed observed;
  std::optional<vl::quic::Stream> stream;  // the latest connection's
  bool stopped = false;
};

namespace {

// A failed write marks the test failed but lets the script go on. ASSERT macros cannot be used
// here, since they expand to a plain return, which a coroutine does not allow.
asio::awaitable<void> write_step(vl::quic::Stream& stream, const Step& step) {
  if (const auto* msg = std::get_if<proto::ServerMessage>(&step)) {
    auto r = co_await proto::write_frame(stream, *msg);
    EXPECT_TRUE(r.has_value()) << "scripted write failed";
  } else {
    const auto& raw = std::get<Raw>(step);
    auto r = co_await stream.write_all(raw.bytes);
    EXPECT_TRUE(r.has_value()) << "scripted raw write failed";
  }
}

asio::awaitable<void> serve(std::shared_ptr<ScriptedServer::State> state,
                            vl::quic::Connection conn) {
  if (!(co_await conn.handshake())) co_return;
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  // Published before the first frame is read, so push can write as soon as the client's stream is
  // accepted.
  state->stream = *stream;
  // accept_loop resets this record by assignment, not by replacing the object, so the reference
  // stays valid across later connections.
  Observed& seen = state->observed;
  bool answered = false;
  for (;;) {
    auto frame = co_await proto::read_frame<proto::ClientMessage>(*stream);
    if (!frame) {
      seen.read_end = frame.error().message();
      break;
    }
    seen.frames.push_back(std::move(*frame));
    // Only the first frame, whatever its type, starts the script; later ones are just recorded.
    if (answered) continue;
    answered = true;
    for (const auto& step : state->script.answer) co_await write_step(*stream, step);
    // Ends the server's sending side only, so the loop goes on reading what the client sends.
    if (state->script.then == Script::Then::FinishStream) (void)stream->finish();
    // The answer goes out before the close: a plain close drops what pacing still holds back,
    // which on a loaded machine can be the Welcome itself.
    if (state->script.then == Script::Then::CloseConnection)
      conn.close_after_flush(0, "scripted close");
    // Leaves `read_end` unset, as reading did not fail; the connection itself stays open until the
    // wait below ends.
    if (state->script.then == Script::Then::StopReading) break;
  }
  // The error is read only after the connection has closed, so `close` tells how it ended.
  co_await conn.closed();
  seen.close = conn.error();
}

asio::awaitable<void> accept_loop(std::shared_ptr<ScriptedServer::State> state) {
  for (;;) {
    auto conn = co_await state->endpoint->accept();
    if (!conn || state->stopped) co_return;
    // The count outlives the reset: on a third connection it goes from 2 to 3 while frames and end
    // reasons start empty.
    const std::size_t count = state->observed.connections + 1;
    state->observed = Observed{};
    state->observed.connections = count;
    // Runs apart from this loop, so a client can reconnect while an earlier connection is still
    // being served.
    asio::co_spawn(state->io, serve(state, std::move(*conn)), asio::detached);
  }
}

}  // namespace

ScriptedServer::ScriptedServer(asio::io_context& io, Script script)
    : state_(std::make_shared<State>(io, std::move(script))) {
  auto endpoint =
      vl::quic::Endpoint::server(io, loopback(), vl::test::server_config(vl::test::self_signed()));
  EXPECT_TRUE(endpoint.has_value());
  // Must be set before accept_loop is spawned, which dereferences it.
  state_->endpoint = std::move(*endpoint);
  asio::co_spawn(io, accept_loop(state_), asio::detached);
}

ScriptedServer::~ScriptedServer() {
  // Set before the endpoint closes, so that an accept completing afterwards ends the loop and
  // serves nobody.
  state_->stopped = true;
  state_->stream.reset();
  state_->endpoint->close(0, "test over");
}

udp::endpoint ScriptedServer::address() const {
  return loopback(state_->endpoint->local_address().port());
}

const Observed& ScriptedServer::observed() const {
  return state_->observed;
}

asio::awaitable<bool> ScriptedServer::push(proto::ServerMessage msg) {
  // An asio awaitable starts only when awaited, so the server must still exist then; from here the
  // copy keeps the state through the write. The result is false if no stream was accepted yet or
  // the write failed.
  auto state = state_;
  if (!state->stream) co_return false;
  auto r = co_await proto::write_frame(*state->stream, msg);
  co_return r.has_value();
}

// ---- UdpPeer ----

struct UdpPeer::State {
  explicit State(asio::io_context& io) : socket(io, loopback()) {
    auto [tx, rx] = vl::runtime::make_channel<Datagram>();
    received_tx = std::move(tx);
    received = std::move(rx);
  }
  udp::socket socket;
  vl::runtime::Sender<Datagram> received_tx;
  vl::runtime::Receiver<Datagram> received;
  // Larger than the biggest UDP payload, so no datagram is cut.
  Bytes buf = Bytes(65536);
  udp::endpoint from;
};

namespace {

void receive_next(std::shared_ptr<UdpPeer::State> s) {
  // The handler takes over `s` within the same call, and arguments have no fixed order of
  // evaluation, so buffer and sender address are reached through the raw pointer.
  auto* raw = s.get();
  raw->socket.async_receive_from(asio::buffer(raw->buf), raw->from,
                                 [s = std::move(s)](std::error_code ec, std::size_t n) mutable {
                                   // Closing the socket ends the chain here, and the handler's
                                   // hold on the state goes with it.
                                   if (ec) return;
                                   // Copied out because the next receive reuses both the buffer
                                   // and `from`.
                                   Bytes bytes(s->buf.begin(),
                                               s->buf.begin() + static_cast<std::ptrdiff_t>(n));
                                   (void)s->received_tx.send(Datagram{std::move(bytes), s->from});
                                   receive_next(std::move(s));
                                 });
}

}  // namespace

UdpPeer::UdpPeer(asio::io_context& io) : state_(std::make_shared<State>(io)) {
  receive_next(state_);
}

UdpPeer::~UdpPeer() {
  std::error_code ec;
  // Cancels the pending receive. The error_code form keeps the destructor from throwing.
  state_->socket.close(ec);
}

udp::endpoint UdpPeer::address() const {
  return state_->socket.local_endpoint();
}

void UdpPeer::send_to(const Bytes& bytes, const udp::endpoint& to) {
  std::error_code ec;
  state_->socket.send_to(asio::buffer(bytes), to, 0, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Datagrams that came before the call are already queued and are returned first, in order of
// arrival.
asio::awaitable<std::optional<Datagram>> UdpPeer::recv(std::chrono::milliseconds limit) {
  auto state = state_;
  auto got = co_await vl::runtime::with_timeout(limit, state->received.recv());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace vl::client_core::test
