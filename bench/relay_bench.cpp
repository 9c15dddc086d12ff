// The voice relay on loopback: forwarded datagrams per second on one core against minimal UDP
// fan-out loops measured in the same run (one datagram and one send at a time, and batched with
// recvmmsg/sendmmsg), the latency the relay adds at light load, and the memory of a server
// process holding 500 idle clients.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vl/client_core/client.hpp"
#include "vl/runtime/run.hpp"
#include "vl/server/server.hpp"
#include "vl/server/voice.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using asio::ip::udp;

constexpr std::size_t kPayload = 60;  // a typical 10 ms Opus frame
constexpr int kSenders = 5;

udp::endpoint lo(std::uint16_t port) {
  return {asio::ip::make_address_v4("127.0.0.1"), port};
}

void pin_to_cpu(int cpu) {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % n, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A blocking loopback UDP socket.
struct Sock {
  Sock() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Sock() { ::close(fd); }
  Sock(const Sock&) = delete;
  udp::endpoint endpoint() const { return lo(ntohs(addr.sin_port)); }
  int fd;
  sockaddr_in addr{};
};

std::vector<std::uint8_t> datagram(std::uint64_t token, std::uint32_t seq) {
  std::vector<std::uint8_t> d(12 + kPayload, 0x5a);
  std::memcpy(d.data(), &token, 8);
  std::memcpy(d.data() + 8, &seq, 4);
  return d;
}

// The relay with `listeners` idle members plus the senders, all in channel 0, each session held
// to `budget` (off by default: the throughput rows measure the relay, not the budget).
struct RelayRig {
  explicit RelayRig(int listeners, vl::server::VoiceBudget budget = {}, int senders = kSenders)
      : senders(senders) {
    state = vl::server::ServerState::create({}, nullptr, std::nullopt, false);
    socket = *vl::server::open_voice_socket(io, lo(0));
    for (int i = 0; i < listeners + senders; ++i) {
      auto s = state->register_session({}, "u", 1, std::nullopt, vl::protocol::Role::Member,
                                       1000 + static_cast<std::uint64_t>(i),
                                       asio::ip::address_v4::loopback(),
                                       vl::server::OutgoingQueue::create(io.get_executor()));
      s->set_voice_channel(0);
      members.push_back(std::make_unique<Sock>());
      if (i < listeners) s->set_voice_addr(members.back()->endpoint());  // senders are learned
      tokens.push_back(1000 + static_cast<std::uint64_t>(i));
    }
    auto [tx, rx] = vl::runtime::make_watch(false);
    stop = std::move(tx);
    asio::co_spawn(io,
                   vl::server::voice_relay_task(socket, state, stats, budget, std::move(rx),
                                                vl::telemetry::TelemetryClient::disabled()),
                   [](std::exception_ptr) {});
    thread = std::thread([this] {
      pin_to_cpu(0);
      io.run();
    });
  }
  ~RelayRig() {
    stop = {};
    thread.join();
  }
  sockaddr_in addr() const {
    sockaddr_in a{};
    std::memcpy(&a, socket->local_endpoint().data(), sizeof a);
    return a;
  }
  std::vector<std::unique_ptr<Sock>> senders_of(int listeners) {
    std::vector<std::unique_ptr<Sock>> out;
    for (int i = 0; i < senders; ++i)
      out.push_back(std::move(members[static_cast<std::size_t>(listeners + i)]));
    return out;
  }

  int senders;
  asio::io_context io;
  vl::server::StatePtr state;
  std::shared_ptr<vl::server::VoiceSocket> socket;
  std::shared_ptr<vl::server::VoiceStats> stats = vl::server::VoiceStats::create();
  std::vector<std::unique_ptr<Sock>> members;
  std::vector<std::uint64_t> tokens;
  vl::runtime::WatchSender<bool> stop;
  std::thread thread;
};

// The baseline: receive one datagram, one send per recipient (every member but the source).
struct BaselineRig {
  explicit BaselineRig(int listeners) {
    int size = vl::server::kVoiceReceiveBuffer;
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 100000};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < listeners + kSenders; ++i) {
      members.push_back(std::make_unique<Sock>());
      tokens.push_back(1000 + static_cast<std::uint64_t>(i));
    }
    thread = std::thread([this] {
      pin_to_cpu(0);
      std::vector<sockaddr_in> to;
      for (auto& m : members) to.push_back(m->addr);
      std::uint8_t buf[1500];
      while (!stop.load(std::memory_order_relaxed)) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        std::uint64_t ok = 0;
        for (const auto& r : to) {
          if (r.sin_port == from.sin_port) continue;
          if (::sendto(sock.fd, buf, static_cast<std::size_t>(n) - 4, 0,
                       reinterpret_cast<const sockaddr*>(&r), sizeof r) >= 0)
            ++ok;
        }
        forwarded.fetch_add(ok, std::memory_order_relaxed);
      }
    });
  }
  ~BaselineRig() {
    stop = true;
    thread.join();
  }
  Sock sock;
  std::vector<std::unique_ptr<Sock>> members;
  std::vector<std::uint64_t> tokens;
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

// The batched baseline: the relay's own socket set-up, up to 16 datagrams per recvmmsg, each cut
// to the relayed form in place (4 bytes shorter), and one sendmmsg for every copy of the batch
// (every member but the source), waiting while the socket takes nothing.
struct BatchedBaselineRig {
  static constexpr unsigned kBatch = 16;
  BatchedBaselineRig(int listeners, int senders) {
    socket = *vl::server::open_voice_socket(io, lo(0));
    for (int i = 0; i < listeners + senders; ++i) members.push_back(std::make_unique<Sock>());
    for (int i = 0; i < senders; ++i)
      sender_socks.push_back(members[static_cast<std::size_t>(listeners + i)].get());
    std::memcpy(&addr, socket->local_endpoint().data(), sizeof addr);
    thread = std::thread([this] {
      pin_to_cpu(0);
      run();
    });
  }
  ~BatchedBaselineRig() {
    stop = true;
    thread.join();
  }
  void run() {
    const int fd = socket->native_handle();
    std::vector<sockaddr_in> to;
    for (auto& m : members) to.push_back(m->addr);
    std::vector<std::uint8_t> buffers(kBatch * 1500, 0);
    std::array<iovec, kBatch> recv_iov{};
    std::array<mmsghdr, kBatch> recv_msgs{};
    std::array<sockaddr_in, kBatch> from{};
    std::array<iovec, kBatch> send_iov{};
    std::vector<mmsghdr> send_msgs(kBatch * to.size());
    for (unsigned i = 0; i < kBatch; ++i) {
      recv_iov[i] = iovec{buffers.data() + i * 1500, 1500};
      recv_msgs[i].msg_hdr.msg_iov = &recv_iov[i];
      recv_msgs[i].msg_hdr.msg_iovlen = 1;
      recv_msgs[i].msg_hdr.msg_name = &from[i];
    }
    while (!stop.load(std::memory_order_relaxed)) {
      for (auto& m : recv_msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      const int got = ::recvmmsg(fd, recv_msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      std::size_t total = 0;
      for (int i = 0; i < got; ++i) {
        const std::size_t n = recv_msgs[static_cast<std::size_t>(i)].msg_len;
        if (n < 12) continue;
        auto* d = static_cast<std::uint8_t*>(recv_iov[static_cast<std::size_t>(i)].iov_base);
        const std::uint32_t user_id = 7;
        std::memcpy(d + 4, d + 8, 4);
        std::memmove(d + 8, d + 12, n - 12);
        std::memcpy(d, &user_id, 4);
        send_iov[static_cast<std::size_t>(i)] = iovec{d, n - 4};
        for (auto& r : to) {
          if (r.sin_port == from[static_cast<std::size_t>(i)].sin_port) continue;
          mmsghdr& m = send_msgs[total++];
          m = mmsghdr{};
          m.msg_hdr.msg_name = &r;
          m.msg_hdr.msg_namelen = sizeof r;
          m.msg_hdr.msg_iov = &send_iov[static_cast<std::size_t>(i)];
          m.msg_hdr.msg_iovlen = 1;
        }
      }
      std::size_t next = 0;
      std::uint64_t ok = 0;
      while (next < total) {
        const int n = ::sendmmsg(fd, send_msgs.data() + next, static_cast<unsigned>(total - next),
                                 MSG_DONTWAIT);
        if (n > 0) {
          ok += static_cast<std::uint64_t>(n);
          next += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
        } else {
          ++next;
        }
      }
      forwarded.fetch_add(ok, std::memory_order_relaxed);
    }
  }
  asio::io_context io;  // only owns the socket; never run
  std::shared_ptr<vl::server::VoiceSocket> socket;
  sockaddr_in addr{};
  std::vector<std::unique_ptr<Sock>> members;
  std::vector<const Sock*> sender_socks;
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Forwarded datagrams per second over `window` after a short warm-up.
template <class Count>
double rate(Count count, std::chrono::milliseconds window) {
  std::this_thread::sleep_for(200ms);
  const std::uint64_t a = count();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const std::uint64_t b = count();
  return static_cast<double>(b - a) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time `t` has used so far, in seconds.
double cpu_seconds(std::thread& t) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0)
    return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Forwarded datagrams per second of wall time and per second of the forwarding thread's CPU
// time, over one second after a short warm-up. Under a flood the thread never waits, so the
// second figure is what one core would forward, whatever else the machine runs.
struct Rates {
  double per_s = 0;
  double per_cpu_s = 0;
};
template <class Count>
Rates rates(Count count, std::thread& worker) {
  std::this_thread::sleep_for(200ms);
  const std::uint64_t a = count();
  const double c0 = cpu_seconds(worker);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(1000ms);
  const double cpu = cpu_seconds(worker) - c0;
  const auto n = static_cast<double>(count() - a);
  return {n / std::chrono::duration<double>(Clock::now() - t0).count(), cpu > 0 ? n / cpu : 0};
}

// The server's default voice budget, for the row that measures the relay dropping a flood.
vl::server::VoiceBudget default_budget() {
  const vl::server::ServerConfig config;
  return {config.voice_budget, config.voice_burst};
}

void BM_RelayVsBaselineFanout(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  const vl::server::VoiceBudget budget =
      state.range(1) != 0 ? default_budget() : vl::server::VoiceBudget{};
  double relay_rate = 0, relay_recv_rate = 0, base_rate = 0;
  for (auto _ : state) {
    {
      BaselineRig base(listeners);
      // Senders stay in the member list so the baseline fans out to them too.
      std::vector<const Sock*> senders;
      for (int i = 0; i < kSenders; ++i)
        senders.push_back(base.members[static_cast<std::size_t>(listeners + i)].get());
      std::atomic<bool> stop{false};
      std::thread blast([&] {
        pin_to_cpu(1);
        auto d = datagram(0, 0);
        while (!stop.load(std::memory_order_relaxed)) {
          for (const Sock* s : senders)
            ::sendto(s->fd, d.data(), d.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&base.sock.addr), sizeof base.sock.addr);
        }
      });
      base_rate = rate([&] { return base.forwarded.load(); }, 1000ms);
      stop = true;
      blast.join();
    }
    {
      RelayRig relay(listeners, budget);
      std::vector<const Sock*> senders;
      for (int i = 0; i < kSenders; ++i)
        senders.push_back(relay.members[static_cast<std::size_t>(listeners + i)].get());
      const sockaddr_in to = relay.addr();
      std::atomic<bool> stop{false};
      std::thread blast([&] {
        pin_to_cpu(1);
        std::vector<std::vector<std::uint8_t>> d;
        for (int i = 0; i < kSenders; ++i)
          d.push_back(datagram(relay.tokens[static_cast<std::size_t>(listeners + i)], 0));
        while (!stop.load(std::memory_order_relaxed)) {
          for (int i = 0; i < kSenders; ++i)
            ::sendto(senders[static_cast<std::size_t>(i)]->fd,
                     d[static_cast<std::size_t>(i)].data(), d[static_cast<std::size_t>(i)].size(),
                     MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
      });
      // Forwarded and received over the same window, after the same warm-up as rate().
      std::this_thread::sleep_for(200ms);
      const std::uint64_t fwd0 = relay.stats->packets_forwarded.load();
      const std::uint64_t recv0 = relay.stats->packets_received.load();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(1000ms);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      relay_rate = static_cast<double>(relay.stats->packets_forwarded.load() - fwd0) / secs;
      relay_recv_rate = static_cast<double>(relay.stats->packets_received.load() - recv0) / secs;
      stop = true;
      blast.join();
    }
  }
  state.counters["relay_fwd_per_s"] = relay_rate;
  state.counters["relay_recv_per_s"] = relay_recv_rate;
  state.counters["baseline_fwd_per_s"] = base_rate;
  state.counters["ratio"] = base_rate > 0 ? relay_rate / base_rate : 0;
}
// Second argument 1: every sender at the default budget, so nearly all of the flood is dropped.
BENCHMARK(BM_RelayVsBaselineFanout)
    ->ArgNames({"listeners", "default_budget"})
    ->Args({10, 0})
    ->Args({30, 0})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Floods `to` from the senders' sockets (each datagram carrying its sender's token) on its own
// core until destroyed.
class Blaster {
 public:
  Blaster(std::vector<const Sock*> senders, std::vector<std::uint64_t> tokens, sockaddr_in to)
      : thread_([this, senders = std::move(senders), tokens = std::move(tokens), to] {
          pin_to_cpu(1);
          std::vector<std::vector<std::uint8_t>> d;
          for (auto t : tokens) d.push_back(datagram(t, 0));
          while (!stop_.load(std::memory_order_relaxed)) {
            for (std::size_t i = 0; i < senders.size(); ++i)
              ::sendto(senders[i]->fd, d[i].data(), d[i].size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
          }
        }) {}
  ~Blaster() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The relay against the batched baseline, 2 senders and 8 listeners, in five pairs of runs whose
// order alternates; each ratio is the median of the five pairs' ratios, of forwarded datagrams
// per second and per CPU second of the forwarding thread.
void BM_RelayVsBatchedFanout(benchmark::State& state) {
  constexpr int kListeners = 8;
  constexpr int kTwoSenders = 2;
  constexpr int kPairs = 5;
  std::vector<double> relay_rates, base_rates, ratios, cpu_ratios;
  auto run_base = [&] {
    BatchedBaselineRig base(kListeners, kTwoSenders);
    Blaster blast(base.sender_socks, {0, 0}, base.addr);
    return rates([&] { return base.forwarded.load(); }, base.thread);
  };
  auto run_relay = [&] {
    RelayRig relay(kListeners, {}, kTwoSenders);
    std::vector<const Sock*> senders;
    std::vector<std::uint64_t> tokens;
    for (int i = 0; i < kTwoSenders; ++i) {
      senders.push_back(relay.members[static_cast<std::size_t>(kListeners + i)].get());
      tokens.push_back(relay.tokens[static_cast<std::size_t>(kListeners + i)]);
    }
    Blaster blast(senders, tokens, relay.addr());
    return rates([&] { return relay.stats->packets_forwarded.load(); }, relay.thread);
  };
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      Rates r, b;
      if (pair % 2 == 0) {
        b = run_base();
        r = run_relay();
      } else {
        r = run_relay();
        b = run_base();
      }
      relay_rates.push_back(r.per_s);
      base_rates.push_back(b.per_s);
      ratios.push_back(b.per_s > 0 ? r.per_s / b.per_s : 0);
      cpu_ratios.push_back(b.per_cpu_s > 0 ? r.per_cpu_s / b.per_cpu_s : 0);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["relay_fwd_per_s"] = median(relay_rates);
  state.counters["batched_fwd_per_s"] = median(base_rates);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ratio_per_cpu_s"] = median(cpu_ratios);
}
BENCHMARK(BM_RelayVsBatchedFanout)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One datagram at a time from a sender to one of 10 listeners: relay path against a direct send.
void BM_RelayAddedLatency(benchmark::State& state) {
  constexpr int kListeners = 10;
  constexpr int kSamples = 5000;
  RelayRig relay(kListeners);  // budget off: the samples come faster than it allows
  auto senders = relay.senders_of(kListeners);
  const sockaddr_in to = relay.addr();
  Sock& listener = *relay.members[0];
  const auto d = datagram(relay.tokens[kListeners], 0);
  auto one = [&](const sockaddr_in& dest, std::size_t expect) {
    const auto t0 = Clock::now();
    ::sendto(senders[0]->fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
             sizeof dest);
    std::uint8_t buf[1500];
    pollfd p{listener.fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return -1.0;
    const ssize_t n = ::recv(listener.fd, buf, sizeof buf, 0);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    return n == static_cast<ssize_t>(expect) ? us : -1.0;
  };
  // The sender's address is learned by its first datagram.
  one(to, d.size() - 4);
  std::vector<double> via_relay, direct;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      if (double us = one(to, d.size() - 4); us >= 0) via_relay.push_back(us);
      if (double us = one(listener.addr, d.size()); us >= 0) direct.push_back(us);
      // The other recipients' copies are never read; drain nothing, their buffers just drop.
    }
  }
  auto pct = [](std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
  };
  state.counters["relay_median_us"] = pct(via_relay, 0.5);
  state.counters["relay_p99_us"] = pct(via_relay, 0.99);
  state.counters["direct_median_us"] = pct(direct, 0.5);
  state.counters["direct_p99_us"] = pct(direct, 0.99);
  state.counters["added_median_us"] = pct(via_relay, 0.5) - pct(direct, 0.5);
  state.counters["added_p99_us"] = pct(via_relay, 0.99) - pct(direct, 0.99);
}
BENCHMARK(BM_RelayAddedLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The relay's rule alone, without sockets: one sender's datagrams routed to a 10-member channel
// while `idle` other sessions sit in another channel, as on a server with many rooms.
void BM_RouteDatagram(benchmark::State& state) {
  constexpr int kMembers = 10;
  const int idle = static_cast<int>(state.range(0));
  asio::io_context io;
  auto server = vl::server::ServerState::create({}, nullptr, std::nullopt, false);
  std::vector<vl::server::SessionPtr> sessions;
  for (int i = 0; i < kMembers + idle; ++i) {
    auto s = server->register_session(
        {}, "u", 1, std::nullopt, vl::protocol::Role::Member, 1000 + static_cast<std::uint64_t>(i),
        asio::ip::address_v4::loopback(), vl::server::OutgoingQueue::create(io.get_executor()));
    s->set_voice_channel(i < kMembers ? 0 : 1);
    s->set_voice_addr(lo(static_cast<std::uint16_t>(10000 + i)));
    sessions.push_back(std::move(s));
  }
  const auto from = lo(10000);
  const auto fresh = datagram(1000, 0);
  std::vector<std::uint8_t> d = fresh;
  std::vector<vl::server::RelayTarget> targets;
  std::size_t routed = 0;
  for (auto _ : state) {
    std::memcpy(d.data(), fresh.data(), 12);  // the rewrite moved the header
    const auto route = vl::server::route_datagram(*server, d, from, Clock::now(), {}, targets);
    routed += route ? route->targets.size() : 0;
    benchmark::DoNotOptimize(routed);
  }
  state.counters["targets"] =
      benchmark::Counter(static_cast<double>(routed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RouteDatagram)->ArgName("idle_sessions")->Arg(0)->Arg(500);

// ---- memory of a server process with 500 connected idle clients

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// voice-lumna-test-server on loopback; its control address from the ready line.
struct ServerProcess {
  ServerProcess() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string bin =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "voice-lumna-test-server")
            .string();
    std::string log = "VOICE_LUMNA_LOG=warn";
    char* argv[] = {bin.data(), nullptr};
    char* envp[] = {log.data(), nullptr};
    if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string buf;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (pid > 0 && ::poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1) {
      if (c != '\n') {
        buf.push_back(c);
        continue;
      }
      if (buf.starts_with("ready control=")) {
        const std::string addr = buf.substr(14, buf.find(' ', 14) - 14);
        control = lo(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
        break;
      }
      buf.clear();
    }
    ::close(out[0]);
  }
  ~ServerProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
  }
  pid_t pid = -1;
  std::optional<udp::endpoint> control;
};

void BM_ServerMemoryWithIdleClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  vl::server::install_server_crypto_provider();
  ServerProcess server;
  if (!server.control) {
    state.SkipWithError("voice-lumna-test-server did not start");
    return;
  }
  const std::uint64_t idle_kib = rss_kib(server.pid);
  std::uint64_t loaded_kib = 0;
  int connected = 0;
  for (auto _ : state) {
    asio::io_context io;
    std::vector<vl::client_core::Client> open;
    auto body = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < clients; ++i) {
        vl::client_core::ConnectOptions o;
        o.server_addr = *server.control;
        o.server_name = "localhost";
        o.name = "idle" + std::to_string(i);
        o.client_token.fill(static_cast<std::uint8_t>(i));
        o.client_token[0] = static_cast<std::uint8_t>(i >> 8);
        auto c = co_await vl::client_core::Client::connect(io, o);
        if (c) open.push_back(std::move(*c));
      }
      asio::steady_timer t(io, 500ms);  // let the last handshakes settle on the server
      co_await t.async_wait(asio::use_awaitable);
    };
    vl::runtime::run_to_completion(io, body());
    connected = static_cast<int>(open.size());
    loaded_kib = rss_kib(server.pid);
  }
  state.counters["clients"] = connected;
  state.counters["server_rss_idle_mib"] = static_cast<double>(idle_kib) / 1024.0;
  state.counters["server_rss_mib"] = static_cast<double>(loaded_kib) / 1024.0;
  state.counters["per_client_kib"] =
      connected > 0 ? static_cast<double>(loaded_kib - idle_kib) / connected : 0.0;
}
BENCHMARK(BM_ServerMemoryWithIdleClients)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
