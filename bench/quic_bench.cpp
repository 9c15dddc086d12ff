// QUIC transport on loopback: handshake to an open stream, one stream's throughput, the round
// trip of a 100-byte frame, and a server holding 1000 idle connections.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vl::quic::ClientConfig;
using vl::quic::Endpoint;
using vl::quic::ServerConfig;

// Client and server share this value, since a QUIC handshake fails when the two sides have no ALPN
// protocol in common.
const std::string kAlpn(vl::protocol::kAlpn);

// Port 0 lets the kernel choose a free port; the benchmarks then read it from local_address().
asio::ip::udp::endpoint lo(std::uint16_t port) {
  return {asio::ip::make_address_v4("127.0.0.1"), port};
}

// Generates a new certificate on each call, so call it outside whatever is being timed. Its name
// is the "localhost" that the clients pass to connect.
ServerConfig server_config() {
  static const std::string names[] = {"localhost"};
  auto m = vl::quic::generate_self_signed(names);
  return ServerConfig{*vl::quic::ServerIdentity::from_material(*m), kAlpn, {}};
}

ClientConfig client_config() {
  return ClientConfig{*vl::quic::ClientTrust::accept_any(), kAlpn, {}};
}

// User plus system time of the whole process. Where client and server share the process, the
// figure covers both.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper middle
// value: {1, 2, 3, 4} yields 3. No samples yield 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Drives io until body finishes, though other tasks on it, such as serve, never do. They stay
// suspended and go on in the next call. The body parameter also keeps the lambda's captures alive
// while its coroutine runs.
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(io, body(), [&](std::exception_ptr) { io.stop(); });
  io.run();
  // Clears the stopped state; without this the next io.run() would return at once.
  io.restart();
}

// Server task: accepts connections; echoes what the stream carries (for the round trip) or
// swallows it (for throughput, mode 1).
asio::awaitable<void> session(vl::quic::Connection c, int mode) {
  if (!co_await c.handshake()) co_return;
  auto s = co_await c.accept_bi();
  if (!s) co_return;
  // Mode 0 echoes only whole 100-byte frames, so a client must write 100 bytes before it can
  // expect an answer. Mode 1 reads in the 64 KiB chunks the throughput run writes.
  std::vector<std::uint8_t> buf(mode == 1 ? 65536 : 100);
  for (;;) {
    if (!co_await s->read_exact(buf)) co_return;
    if (mode == 0 && !co_await s->write_all(buf)) co_return;
  }
}

asio::awaitable<void> serve(Endpoint& server, int mode) {
  for (;;) {
    auto c = co_await server.accept();
    if (!c) co_return;
    // Each connection gets its own coroutine, so a slow handshake does not hold up the next
    // accept. The move hands the connection to that coroutine's frame.
    asio::co_spawn(co_await asio::this_coro::executor, session(std::move(*c), mode),
                   asio::detached);
  }
}

void BM_HandshakeToOpenStream(benchmark::State& state) {
  asio::io_context io;
  auto server = Endpoint::server(io, lo(0), server_config());
  auto client = Endpoint::client(io, {asio::ip::udp::v4(), 0});
  asio::co_spawn(io, serve(*server, 0), asio::detached);
  const auto to = lo(server->local_address().port());
  const auto cfg = client_config();
  std::vector<double> wall, connect_wall;
  // Read after the certificate and endpoints exist, so their setup is not charged to the
  // handshakes.
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      const auto t0 = Clock::now();
      auto conn = co_await client->connect(to, "localhost", cfg);
      if (!conn) co_return;
      connect_wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      auto s = conn->open_bi();
      std::vector<std::uint8_t> b(100, 1);
      co_await s->write_all(b);
      co_await s->read_exact(b);  // the server has accepted the stream and answered
      wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      conn->close(0, "bye");
    });
  }
  const double cpu = cpu_seconds() - cpu0;
  state.counters["median_us"] = median(wall);
  state.counters["connect_median_us"] = median(connect_wall);
  // CPU seconds spread over the completed round trips: 0.6 s over 300 would be 2000 us each.
  state.counters["cpu_us_per_hs"] = cpu * 1e6 / static_cast<double>(wall.size());
  server->close(0, "");
}
BENCHMARK(BM_HandshakeToOpenStream)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_StreamThroughput(benchmark::State& state) {
  asio::io_context io;
  auto server = Endpoint::server(io, lo(0), server_config());
  auto client = Endpoint::client(io, {asio::ip::udp::v4(), 0});
  asio::co_spawn(io, serve(*server, 1), asio::detached);
  // Held outside the coroutine that fills them, so that one connection and one stream serve all
  // iterations and no handshake is timed.
  std::optional<vl::quic::Connection> conn;
  std::optional<vl::quic::Stream> stream;
  run(io, [&]() -> asio::awaitable<void> {
    auto c =
        co_await client->connect(lo(server->local_address().port()), "localhost", client_config());
    conn = std::move(*c);
    stream = *conn->open_bi();
  });
  std::vector<std::uint8_t> chunk(65536, 7);
  constexpr int kChunks = 256;  // 16 MiB per iteration
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kChunks; ++i) co_await stream->write_all(chunk);
      // Bytes still on their way count in this iteration instead of slipping into the next one.
      co_await stream->wait_acked();
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunks * 65536);
}
BENCHMARK(BM_StreamThroughput)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RoundTrip100Bytes(benchmark::State& state) {
  asio::io_context io;
  auto server = Endpoint::server(io, lo(0), server_config());
  auto client = Endpoint::client(io, {asio::ip::udp::v4(), 0});
  asio::co_spawn(io, serve(*server, 0), asio::detached);
  std::vector<double> rtt;
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      auto c = co_await client->connect(lo(server->local_address().port()), "localhost",
                                        client_config());
      auto s = c->open_bi();
      std::vector<std::uint8_t> b(100, 3);
      for (int i = 0; i < 5000; ++i) {
        const auto t0 = Clock::now();
        co_await s->write_all(b);
        co_await s->read_exact(b);
        // The first 100 trips are warm-up, which leaves 4900 samples for the median.
        if (i >= 100)
          rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      c->close(0, "");
    });
  }
  state.counters["median_us"] = median(rtt);
}
BENCHMARK(BM_RoundTrip100Bytes)->Iterations(1)->Unit(benchmark::kMillisecond);

// The clients live in a child process, so the parent's heap and CPU are the server's alone.
void BM_ServerIdleConnections(benchmark::State& state) {
  constexpr int kConns = 1000;
  for (auto _ : state) {
    asio::io_context io;
    auto server = Endpoint::server(io, lo(0), server_config());
    const auto port = server->local_address().port();
    // The child writes to ready when its connects are done; the parent closes stop to end the
    // child.
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return state.SkipWithError("pipe");
    // The server's socket is already bound here, so the child knows the port and its first packets
    // can wait in the kernel. The child runs its own cio, leaving the inherited io to the parent.
    const pid_t pid = fork();
    if (pid == 0) {
      // The read on stop[0] sees end of file only when every write end is closed. If the child
      // kept this copy, the parent's close would never wake it.
      close(stop[1]);
      close(ready[0]);
      asio::io_context cio;
      std::vector<Endpoint> eps;
      std::vector<vl::quic::Connection> conns;
      auto cfg = client_config();
      // The keep-alive interval is well below the idle timeout, so connections without traffic
      // stay open through the measurement.
      cfg.transport.max_idle_timeout_ms = 60'000;
      cfg.transport.keep_alive = 15s;
      run(cio, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kConns; ++i) {
          // One endpoint per connection, each on its own UDP port, so the child needs over 1000
          // descriptors.
          eps.push_back(*Endpoint::client(cio, {asio::ip::udp::v4(), 0}));
          auto c = co_await eps.back().connect(lo(port), "localhost", cfg);
          if (c) conns.push_back(std::move(*c));
        }
      });
      const char one = 1;
      (void)!write(ready[1], &one, 1);
      // Keep the connections alive (answering keep-alives) until the parent is done.
      asio::posix::stream_descriptor sd(cio, stop[0]);
      char b;
      // End of file completes this read just as a byte would, and either way cio stops.
      sd.async_read_some(asio::buffer(&b, 1), [&](std::error_code, std::size_t) { cio.stop(); });
      cio.run();
      // Leaves without running destructors or exit handlers, so stdio buffers copied by the fork
      // are not flushed a second time.
      _exit(0);
    }
    close(stop[0]);
    close(ready[1]);
    // Taken once the server exists, so the difference to heap1 is what the connections add.
    const std::size_t heap0 = mallinfo2().uordblks;
    std::vector<vl::quic::Connection> held;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (held.size() < kConns) {
            auto c = co_await server->accept();
            if (!c) co_return;
            if (co_await c->handshake()) held.push_back(std::move(*c));
          }
        },
        asio::detached);
    asio::posix::stream_descriptor rd(io, ready[0]);
    char b;
    rd.async_read_some(asio::buffer(&b, 1), [&](std::error_code, std::size_t) {});
    // Gives up when 10 s pass without a single handler; the conns counter then shows how many were
    // reached.
    while (held.size() < kConns && io.run_one_for(10s) > 0) {
    }
    io.run_for(200ms);  // settle: acknowledgements and HANDSHAKE_DONE
    const std::size_t heap1 = mallinfo2().uordblks;
    const double cpu0 = cpu_seconds();
    io.run_for(3s);
    // CPU seconds per second of the 3 s window: 0.03 s used gives 0.01, reported as 1 percent.
    const double cpu_at_rest = (cpu_seconds() - cpu0) / 3.0;
    state.counters["conns"] = static_cast<double>(held.size());
    // Growth of 50 MiB over 1000 connections gives 51.2 KiB each. The lower bound of 1 avoids
    // dividing by zero when none was held.
    state.counters["heap_KiB_per_conn"] =
        static_cast<double>(heap1 - heap0) / 1024.0 /
        static_cast<double>(std::max<std::size_t>(held.size(), 1));
    state.counters["cpu_pct_at_rest"] = cpu_at_rest * 100.0;
    // Must come before waitpid: this close is what ends the child, and the wait would otherwise
    // not return.
    close(stop[1]);
    waitpid(pid, nullptr, 0);
    held.clear();
    server->close(0, "");
  }
}
BENCHMARK(BM_ServerIdleConnections)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
