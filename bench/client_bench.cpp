// Connect-to-Welcome time against a local QUIC server, and the cost of one voice send,
// against a plain UDP send of the same datagram as the baseline.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl/client_core/client.hpp"
#include "vl/client_core/tls.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/protocol/records.hpp"
#include "vl/quic/tls.hpp"
#include "vl/runtime/run.hpp"

namespace {

namespace proto = vl::protocol;
using asio::ip::udp;
using vl::client_core::Client;
using vl::client_core::ConnectOptions;

// Port 0 has the system pick a free port, so callers read the real one back from the bound socket
// or endpoint before handing it on.
udp::endpoint loopback(std::uint16_t port = 0) {
  return udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

// Answers every Hello with a Welcome announcing `voice_port`.
asio::awaitable<void> answer_hello(vl::quic::Connection conn, std::uint16_t voice_port) {
  if (!co_await conn.handshake()) co_return;
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  auto hello = co_await proto::read_frame<proto::ClientMessage>(*stream);
  if (!hello) co_return;
  proto::server::Welcome w{proto::Identity{1, "bench", 1, std::nullopt},
                           proto::Role::Member,
                           0x0102030405060708ull,
                           voice_port,
                           {proto::Channel{0, "Lobby", proto::ChannelKind::Voice}}};
  const proto::ServerMessage welcome = std::move(w);
  (void)co_await proto::write_frame(*stream, welcome);
  // Further messages are read and dropped. The loop keeps this coroutine, and with it the
  // connection and stream it owns, alive until a read fails; returning right after the Welcome
  // would destroy both while the client still uses them.
  while (co_await proto::read_frame<proto::ClientMessage>(*stream)) {
  }
}

// Accepts connections on the caller's io_context, so it makes progress only while that context is
// being run. The context must outlive it, since the accept loop holds a reference to it.
struct Server {
  Server(asio::io_context& io, std::uint16_t voice_port) {
    auto material = vl::quic::generate_self_signed(std::vector<std::string>{"localhost"});
    auto identity = vl::quic::ServerIdentity::from_material(*material);
    auto ep = vl::quic::Endpoint::server(
        io, loopback(), vl::quic::ServerConfig{*identity, std::string(vl::protocol::kAlpn), {}});
    endpoint.emplace(std::move(*ep));
    // The lambda itself is passed, not the awaitable from calling it, so co_spawn keeps the
    // captures alive as long as the coroutine runs. Each connection gets its own coroutine, which
    // leaves the loop free to accept the next.
    asio::co_spawn(
        io,
        [ep = *endpoint, voice_port, &io]() mutable -> asio::awaitable<void> {
          while (auto conn = co_await ep.accept()) {
            asio::co_spawn(io, answer_hello(std::move(*conn), voice_port), asio::detached);
          }
        },
        asio::detached);
  }
  ~Server() { endpoint->close(0, "bench over"); }
  std::optional<vl::quic::Endpoint> endpoint;
};

ConnectOptions options_for(const udp::endpoint& server) {
  ConnectOptions o;
  o.server_addr = server;
  o.server_name = "localhost";
  o.name = "bench";
  return o;
}

// Client and server share this io_context and thread, so running it until connect finishes also
// drives the server's half, and the measured time holds the work of both. The outer result belongs
// to the run, the inner one to the connect; failure of either gives nullopt.
std::optional<Client> connect_once(asio::io_context& io, const ConnectOptions& o) {
  auto r = vl::runtime::run_to_completion(io, Client::connect(io, o));
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

void BM_ConnectToWelcome(benchmark::State& state) {
  vl::client_core::install_crypto_provider();
  asio::io_context io;
  // Never read from: it only provides a bound port for the Welcome to announce.
  udp::socket sink(io, loopback());
  Server server(io, sink.local_endpoint().port());
  const auto options = options_for(loopback(server.endpoint->local_address().port()));
  for (auto _ : state) {
    auto client = connect_once(io, options);
    if (!client) {
      state.SkipWithError("connect failed");
      break;
    }
    // Teardown stays out of the figure. The client is dropped first, then poll runs whatever
    // handlers are ready without blocking, so they don't spill into the next timed connect.
    state.PauseTiming();
    client.reset();
    io.poll();  // let the dropped connection go
    state.ResumeTiming();
  }
}
// Wall time, because time spent waiting in the event loop would not show up as CPU time. Each
// repetition builds a new server and certificate outside the timed loop.
BENCHMARK(BM_ConnectToWelcome)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A 60-byte packet: a typical 10 ms Opus frame at voice bit rates.
const std::vector<std::uint8_t> kPacket(60, 0x5A);

void BM_SendVoice(benchmark::State& state) {
  vl::client_core::install_crypto_provider();
  asio::io_context io;
  udp::socket sink(io, loopback());
  Server server(io, sink.local_endpoint().port());
  auto client = connect_once(io, options_for(loopback(server.endpoint->local_address().port())));
  if (!client) {
    state.SkipWithError("connect failed");
    return;
  }
  // The io_context is not run in here, so the time covers just what send_voice does before it
  // returns.
  for (auto _ : state) {
    auto r = client->send_voice(kPacket);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendVoice)->Repetitions(3)->ReportAggregatesOnly(true);

// Baseline: one send_to of the same 72-byte datagram on a plain socket.
void BM_RawUdpSend(benchmark::State& state) {
  asio::io_context io;
  udp::socket sink(io, loopback());
  udp::socket sock(io, udp::endpoint(udp::v4(), 0));
  std::error_code ec;
  // With a full send buffer the call returns an error in ec instead of blocking, so no waiting
  // enters the time.
  sock.non_blocking(true, ec);
  // 12 bytes on top of the 60-byte packet give the 72.
  std::vector<std::uint8_t> datagram(12 + kPacket.size(), 0x5A);
  const auto to = loopback(sink.local_endpoint().port());
  for (auto _ : state) {
    sock.send_to(asio::buffer(datagram), to, 0, ec);
    benchmark::DoNotOptimize(ec);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawUdpSend)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
