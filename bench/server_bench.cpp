// Chat fan-out through the control sessions over loopback QUIC: 100 clients subscribed to one
// channel; the time from one post until every client has its MessagePosted, and the deliveries
// per second while 10 clients post at once. The server runs on its own thread and loop, the
// clients on the benchmark's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "vl/protocol/frame.hpp"
#include "vl/protocol/records.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/quic/tls.hpp"
#include "vl/runtime/log.hpp"
#include "vl/server/control.hpp"
#include "vl/server/control_quic.hpp"

namespace {

namespace proto = vl::protocol;
namespace sm = vl::protocol::server;
namespace cm = vl::protocol::client;
using Clock = std::chrono::steady_clock;
using vl::server::StatePtr;

// Both the server and the client configs use this value, as the TLS handshake needs an application
// protocol that both ends name.
const std::string kAlpn(vl::protocol::kAlpn);
constexpr int kClients = 100;

// Port 0 lets the system pick a free port, so join() asks the server endpoint for its real
// address.
asio::ip::udp::endpoint lo(std::uint16_t port = 0) {
  return {asio::ip::make_address_v4("127.0.0.1"), port};
}

struct Client {
  vl::quic::Connection connection;
  vl::quic::Stream stream;
};

// A server with kClients subscribed clients; `delivered` counts MessagePosted frames received.
class Fanout {
 public:
  // Without the guard, server_io_.run() would return as soon as the loop had no work left.
  Fanout() : guard_(server_io_.get_executor()) {
    (void)vl::quic::install_crypto_provider();
    static const std::vector<std::string> names{"localhost"};
    auto material = vl::quic::generate_self_signed(names);
    vl::quic::ServerConfig config{*vl::quic::ServerIdentity::from_material(*material), kAlpn, {}};
    server_.emplace(*vl::quic::Endpoint::server(server_io_, lo(), config));
    state_ = vl::server::ServerState::create(
        {{"general", proto::ChannelKind::Voice, 0}, {"chat", proto::ChannelKind::Threaded, 1}},
        *vl::server::Storage::open_in_memory(), std::nullopt, false);
    auto [tx, rx] = vl::runtime::make_watch(false);
    stop_ = std::move(tx);
    // The fan-out's throughput, not the posters' byte budgets.
    vl::server::ControlOptions options;
    options.chat_budget = 0;
    options.chat_fanout_budget = 0;
    asio::co_spawn(
        server_io_,
        vl::server::accept_loop(*server_, std::move(rx), vl::telemetry::TelemetryClient::disabled(),
                                state_, 5051, options),
        asio::detached);
    // The thread starts last, once the accept loop is queued and the state it uses is built.
    server_thread_ = std::thread([this] { server_io_.run(); });

    client_ep_.emplace(*vl::quic::Endpoint::client(client_io_, lo()));
    // Each join finishes before the next starts, so clients_[i] is the client made with i.
    for (int i = 0; i < kClients; ++i) {
      run([this, i]() -> asio::awaitable<void> { co_await join(i); });
    }
    // Reading starts only after all joins: join() takes its replies from the same stream, and a
    // running read loop could take them first.
    for (auto& c : clients_) asio::co_spawn(client_io_, read_loop(c), asio::detached);
  }

  ~Fanout() {
    // Posted, so that the stop signal and the close run on the server's own thread.
    asio::post(server_io_, [this] {
      stop_.send(true);
      server_->close(0, "server shutdown");
    });
    client_ep_->close(0, "bye");
    // Nothing else drives the client loop now; this gives the close time to go out and the read
    // loops time to end.
    client_io_.run_for(std::chrono::milliseconds(100));
    guard_.reset();
    // Makes run() return even with handlers pending. The join must follow, since destroying a
    // joinable std::thread terminates the program.
    server_io_.stop();
    server_thread_.join();
  }

  // Posts `per_poster` messages from each of the first `posters` clients, then waits until
  // every subscriber has all of them. Returns the time taken.
  Clock::duration post_and_wait(int posters, int per_poster) {
    // `delivered` runs on across calls, so the target is relative to it. 10 posters with 20
    // messages each add 10 * 20 * 100 = 20000, the posters' own copies included. `posters` must
    // not exceed kClients, as it indexes clients_.
    const std::uint64_t target =
        delivered + static_cast<std::uint64_t>(posters) * per_poster * kClients;
    const auto t0 = Clock::now();
    for (int p = 0; p < posters; ++p) {
      asio::co_spawn(
          client_io_,
          [this, p, per_poster]() -> asio::awaitable<void> {
            const proto::ClientMessage post = cm::PostMessage{1, std::nullopt, "hello there"};
            // Each write is awaited before the next, so a poster's frames never overlap on its
            // stream, while different posters interleave at the awaits.
            for (int k = 0; k < per_poster; ++k) {
              (void)co_await proto::write_frame(clients_[static_cast<std::size_t>(p)].stream, post);
            }
          },
          asio::detached);
    }
    while (delivered < target) client_io_.run_one();
    return Clock::now() - t0;
  }

  // Needs no atomic: the read loops that raise it and the wait that checks it share the
  // benchmark's thread.
  std::uint64_t delivered = 0;

 private:
  template <class F>
  void run(F body) {
    bool done = false;
    // The handler also runs when the body throws, so the wait ends either way. `body` and `done`
    // outlive the coroutine because run() stays until then.
    asio::co_spawn(client_io_, body(), [&](std::exception_ptr) { done = true; });
    while (!done) client_io_.run_one();
  }

  asio::awaitable<void> join(int i) {
    // Named: GCC 12 destroys temporaries inside a co_await expression twice.
    const vl::quic::ClientConfig config{*vl::quic::ClientTrust::accept_any(), kAlpn, {}};
    auto c = co_await client_ep_->connect(server_->local_address(), "localhost", config);
    Client client{*c, *c->open_bi()};
    proto::ClientToken token{};
    // Gives each client a different token; one byte is enough for up to 256 clients.
    token[0] = static_cast<std::uint8_t>(i);
    const proto::ClientMessage hello = cm::Hello{4, token, "user", std::nullopt, std::nullopt};
    (void)co_await proto::write_frame(client.stream, hello);
    (void)co_await proto::read_frame<proto::ServerMessage>(client.stream);  // Welcome
    const proto::ClientMessage subscribe = cm::SubscribeChat{1};
    (void)co_await proto::write_frame(client.stream, subscribe);
    (void)co_await proto::read_frame<proto::ServerMessage>(client.stream);  // MessageHistory
    clients_.push_back(client);
  }

  asio::awaitable<void> read_loop(Client c) {
    for (;;) {
      auto m = co_await proto::read_frame<proto::ServerMessage>(c.stream);
      // A failed read, such as after the connection closes, ends the loop.
      if (!m) co_return;
      if (std::holds_alternative<sm::MessagePosted>(*m)) ++delivered;
    }
  }

  // Both contexts are declared before the endpoints and clients, so they are destroyed after them.
  asio::io_context server_io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::io_context client_io_;
  std::optional<vl::quic::Endpoint> server_;
  std::optional<vl::quic::Endpoint> client_ep_;
  StatePtr state_;
  vl::runtime::WatchSender<bool> stop_;
  std::vector<Client> clients_;
  std::thread server_thread_;
};

// Takes a copy to sort. The index rounds down: with 300 values, p = 0.99 gives 0.99 * 299 =
// 296.01, so v[296], with three values above it.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One post reaching all 100 subscribers.
void BM_ChatFanout100(benchmark::State& st) {
  Fanout f;
  std::vector<double> ms;
  for (auto _ : st) {
    const auto took = f.post_and_wait(1, 1);
    const double secs = std::chrono::duration<double>(took).count();
    ms.push_back(secs * 1000);
    // Only this time is reported, so building the Fanout stays out of the result.
    st.SetIterationTime(secs);
  }
  st.counters["median_ms"] = percentile(ms, 0.5);
  st.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_ChatFanout100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// 10 clients posting 20 messages each at once: deliveries per second to 100 subscribers.
void BM_ChatDeliveries10Posters(benchmark::State& st) {
  Fanout f;
  double deliveries = 0;
  double secs = 0;
  for (auto _ : st) {
    const auto took = f.post_and_wait(10, 20);
    secs += std::chrono::duration<double>(took).count();
    deliveries += 10.0 * 20 * kClients;
    st.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  // Total deliveries over total time, so a slow iteration weighs by its length, unlike in a mean
  // of rates.
  st.counters["deliveries_per_s"] = deliveries / secs;
}
BENCHMARK(BM_ChatDeliveries10Posters)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  vl::log::set_filter("warn");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
