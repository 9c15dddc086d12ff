// The session measured on loopback:
//   MouthToEar/k    two sessions and an in-process server; a click entering the capture side
//                   until it leaves the listener's playback queue (device buffers excluded),
//                   with the listener's device taking its first period k ms after a mix tick
//                   (the tick then times itself to the device: k sweeps the device's phase
//                   against the talker's capture).
//   LoopPass16      one session with 16 senders in its channel: engine-thread CPU per 10 ms and
//                   allocations per tick on that thread.
//   ChatRoundTrip   PostChat until MessagePosted comes back through the server.
//   Reconnect       the server ends only this connection: loss until Reconnected.
//                   Per phase: latency median and p99, the queue kept, underruns and why each
//                   came, how often and how long the device's callback waited for a late tick,
//                   and the longest stalls of the engines' loop and of the device's thread
//                   (a machine's stall against the program's).
// VL_BENCH_SECONDS sets how long MouthToEar measures (default 60, after 2 s of warm-up) and
// LoopPass16 runs (default 10); VL_BENCH_TRACE prints MouthToEar's underruns and sheds as they
// come, with what was seen then.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "vl/audio/playback.hpp"
#include "vl/client_core/mixer.hpp"
#include "vl/engine/session.hpp"
#include "vl/engine/session_seams.hpp"
#include "vl/engine/transmit_gate.hpp"
#include "vl/runtime/log.hpp"
#include "vl/runtime/run.hpp"
#include "vl/server/server.hpp"
#include "vl/server/tls.hpp"
#include "vl/testing/alloc_counter.hpp"

namespace {

using vl::test::t_allocations;

using namespace std::chrono_literals;
using namespace vl;
using namespace vl::engine;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

double seconds_to_run(double fallback = 10.0) {
  const char* v = std::getenv("VL_BENCH_SECONDS");
  return v ? std::max(1.0, std::atof(v)) : fallback;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// One engine's state and hand-fed audio, beside others on one loop.
struct Engine {
  explicit Engine(asio::io_context& io) {
    auto [ctx, crx] = runtime::make_channel<EngineCommand>();
    auto [etx, erx] = runtime::make_channel<EngineEvent>();
    commands = std::move(ctx);
    events = std::move(erx);
    state.commands = std::move(crx);
    state.events = std::move(etx);
    state.capture = std::make_shared<CaptureControl>(false);
    state.world.connect = client_connector(io);
    state.world.open_capture = [this](const std::optional<std::string>&)
        -> std::expected<audio::CaptureStream, audio::AudioError> {
      auto [tx, rx] = runtime::make_channel<audio::Frame>();
      frames = std::move(tx);
      audio::CaptureStream s;
      s.device_name = "bench-mic";
      s.frames = std::move(rx);
      return s;
    };
    state.world.open_playback = [this](const std::optional<std::string>&)
        -> std::expected<audio::PlaybackStream, audio::AudioError> {
      audio::PlaybackStream s;
      s.device_name = "bench-speaker";
      s.queue = std::make_shared<audio::PlaybackQueue>();
      queue = s.queue;
      return s;
    };
  }
  // The session alone, without the engine's presence, hotkey and device lists.
  static SessionDeps deps() {
    SessionDeps deps = engine_session_deps();
    deps.services = no_engine_services();
    return deps;
  }
  void start(asio::io_context& io, cmd::Connect connect) {
    asio::co_spawn(io, run_session_with(state, std::move(connect), deps()),
                   [this](std::exception_ptr, SessionResult r) { end = std::move(r); });
  }
  // Waits on the loop until an event matches; false after `limit`.
  template <class Pred>
  asio::awaitable<bool> wait_event(Pred pred, Clock::duration limit = 10s) {
    const auto until = Clock::now() + limit;
    for (;;) {
      while (auto e = events.try_recv()) {
        if (pred(*e)) co_return true;
      }
      if (Clock::now() > until) co_return false;
      co_await sleep_for(200us);
    }
  }

  EngineState state;
  CommandSender commands;
  EventReceiver events;
  audio::FrameSender frames;
  std::shared_ptr<audio::PlaybackQueue> queue;
  std::optional<SessionResult> end;
};

// A server on 127.0.0.1 (control on `port`, 0: any) with the default channels in memory.
asio::awaitable<std::optional<server::RunningServer>> start_server(asio::io_context& io,
                                                                   std::uint16_t port = 0,
                                                                   bool everyone_admin = false) {
  server::ServerConfig config;
  config.control_addr = udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  config.voice_addr = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  config.default_channels = server::default_channel_seeds();
  config.db_path = ":memory:";
  auto started = co_await server::run_server(
      io, std::move(config), telemetry::TelemetryClient::disabled(), everyone_admin);
  if (!started) co_return std::nullopt;
  co_return std::move(*started);
}

std::string address_of(const server::RunningServer& server) {
  return fmt::format("127.0.0.1:{}", server.bound_control_addr().port());
}

// The engines disconnect, and once they had `settle` to do so the server shuts down.
void disconnect(std::initializer_list<Engine*> engines) {
  for (Engine* e : engines) (void)e->commands.send(cmd::Disconnect{});
}
asio::awaitable<void> shut_down(server::RunningServer& server, Clock::duration settle = 100ms) {
  co_await sleep_for(settle);
  co_await server.shutdown();
}

template <class E>
bool is(const EngineEvent& e) {
  return std::holds_alternative<E>(e);
}

// Paces like a device: one period per 10 ms against the monotonic clock.
class Pacer {
 public:
  // The first wait() returns at `first` + 10 ms.
  explicit Pacer(Clock::time_point first = Clock::now()) : next_(first) {}
  Clock::time_point wait() {
    next_ += 10ms;
    std::this_thread::sleep_until(next_);
    return next_;
  }

 private:
  Clock::time_point next_;
};

// Wakes every millisecond on the loop it runs on. A wake-up later than that is a stretch in which
// the loop could not run a tick: split into what the loop thread itself ran (the program's work)
// and what it waited beyond its timer (the machine's).
class LoopProbe {
 public:
  asio::awaitable<void> run(const std::atomic<bool>& stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wall = Clock::now();
    double cpu = thread_cpu_ms();
    while (!stop) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      const auto now = Clock::now();
      const double now_cpu = thread_cpu_ms();
      last_run_ = now.time_since_epoch().count();
      if (measuring_) {
        const double gap = ms(now - wall) - 1.0;
        const double busy = now_cpu - cpu;
        longest_ = std::max(longest_, gap);
        longest_busy_ = std::max(longest_busy_, busy);
        longest_wait_ = std::max(longest_wait_, gap - busy);
        if (gap > 2.0) ++over_2ms_;
      }
      wall = now;
      cpu = now_cpu;
    }
  }
  void start_measuring() { measuring_ = true; }
  // How long the loop has not run, seen from another thread.
  double idle_ms(Clock::time_point now) const {
    return ms(now - Clock::time_point(Clock::duration(last_run_.load())));
  }
  double longest_ms() const { return longest_; }
  double longest_busy_ms() const { return longest_busy_; }
  double longest_wait_ms() const { return longest_wait_; }
  double stalls_over_2ms() const { return over_2ms_; }

 private:
  static double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }

  std::atomic<bool> measuring_{false};
  std::atomic<std::int64_t> last_run_{Clock::now().time_since_epoch().count()};
  // Written and read on the loop only (read after the run).
  double longest_ = 0;
  double longest_busy_ = 0;
  double longest_wait_ = 0;
  double over_2ms_ = 0;
};

// What the listener's device saw at its periods, and why each underrun came.
struct SpeakerLog {
  std::vector<double> queued_ms;  // ms queued at every measured period
  double underruns = 0;           // measured periods still short of 480 after their wait
  double loop_stalled = 0;        // ... while the loop had not run for 1.5 ms: the tick was late
  double after_shed = 0;          // ... otherwise within 1 s of a shed of the queue
  double tick_behind = 0;         // ... otherwise: the tick, on time, comes after the period
  double sheds = 0;               // periods at which the queue dropped standing delay
  double longest_delay_ms = 0;    // the latest a period's thread woke
  double waited = 0;              // measured periods whose fill waited for the tick
  double longest_wait_ms = 0;     // the longest such fill, from the thread's wake-up
};

void MouthToEar(benchmark::State& bstate) {
  log::set_filter("warn");
  server::install_server_crypto_provider();
  constexpr double kWarmUp = 2.0;  // seconds not measured: the first windows settle the queue
  const double seconds = seconds_to_run(60.0);
  const bool trace = std::getenv("VL_BENCH_TRACE") != nullptr;
  const auto phase = std::chrono::milliseconds(bstate.range(0));
  for (auto _ : bstate) {
    asio::io_context io;
    Engine ann(io), bob(io);
    set_transmit_settings(*ann.state.capture, TransmitSettings{PttMode::AlwaysOn, 0.03f, 0});
    set_transmit_settings(*bob.state.capture, TransmitSettings{PttMode::PushToTalk, 0.03f, 0});
    std::mutex m;
    std::vector<std::pair<double, double>> samples;  // (seconds since start, latency ms)
    std::vector<double> queue_wait;                  // ms of samples queued ahead of the click
    std::vector<double> chunk_wait;                  // ms from the click's start to its chunk's end
    SpeakerLog heard;
    LoopProbe probe;
    auto body = [&]() -> asio::awaitable<void> {
      auto server = co_await start_server(io);
      if (!server) co_return;
      const std::string address = address_of(*server);
      ann.start(io, {address, "Ann", std::nullopt});
      bob.start(io, {address, "Bob", std::nullopt});
      for (Engine* e : {&ann, &bob}) {
        co_await e->wait_event(is<ev::OutputDeviceInUse>);
        (void)e->commands.send(cmd::JoinVoice{0});
      }
      co_await sleep_for(200ms);
      std::atomic<bool> stop{false};
      asio::co_spawn(io, probe.run(stop), asio::detached);
      std::atomic<std::int64_t> click_entered{0};  // ns since epoch of steady clock
      const auto t0 = Clock::now();
      // Capture: a click (a loud tone to the chunk's end) every 250 ms, silence between. A
      // sound starts at any moment of a capture chunk, so the click's start steps through the
      // chunk (0, 1, ..., 9 ms in) and waits for the rest of it.
      std::thread mic([&] {
        Pacer pace;
        for (std::uint64_t n = 0; !stop; ++n) {
          const auto done = pace.wait();
          audio::Frame f(480, 0.0f);
          if (n % 25 == 0) {
            const std::size_t start = 48 * ((n / 25) % 10);
            for (std::size_t i = start; i < f.size(); ++i)
              f[i] = 0.5f * std::sin(0.2f * (i - start));
            // The chunk was complete at `done`; its first sample entered 10 ms before.
            click_entered = (done - 10ms + std::chrono::microseconds(start * 1000 / 48))
                                .time_since_epoch()
                                .count();
            std::lock_guard lock(m);
            chunk_wait.push_back(static_cast<double>(f.size() - start) / 48.0);
          }
          (void)ann.frames.send(std::move(f));
        }
      });
      // Playback: takes 480 samples every 10 ms, as a device would (waiting for a late tick as
      // the real callback does, the period still played at its time), its first period `phase`
      // after one of the listener's first mix ticks (they keep their grid until the device has
      // been timed, so any of them will do).
      std::thread speaker([&] {
        // A stream plays from the moment it opens: what piled up before this thread ran goes.
        std::vector<float> out(audio::kPlaybackQueueLimit);
        bob.queue->fill(out, 1);
        out.resize(480);
        while (!stop && bob.queue->size() == 0) std::this_thread::yield();
        Pacer pace(Clock::now() + phase - 10ms);
        bool in_click = false;
        std::optional<Clock::time_point> last_shed;
        while (!stop) {
          const auto taken = pace.wait();
          // Once the run ends, the loop stops ticking while the threads are joined on it.
          if (stop) break;
          const auto woke = Clock::now();
          const std::size_t queued = bob.queue->size();
          const auto waits = bob.queue->waits();
          const auto underruns = bob.queue->underruns();
          // As the real callback does: a period the tick is late with is waited for.
          bob.queue->fill(out, 1, woke, woke + audio::kPlaybackPatience);
          const auto filled = Clock::now();
          // A period whose wait ran into the end of the run waited for a loop that was joining.
          if (stop) break;
          const std::size_t left = bob.queue->size();
          const bool measured = taken - t0 >= std::chrono::duration<double>(kWarmUp);
          // The fill drops standing delay first, then takes its 480.
          const bool shed = queued >= 480 && left + 480 < queued;
          if (measured) {
            heard.queued_ms.push_back(static_cast<double>(queued) / 48.0);
            heard.longest_delay_ms = std::max(heard.longest_delay_ms, ms(woke - taken));
            if (bob.queue->waits() != waits) {
              heard.waited += 1;
              heard.longest_wait_ms = std::max(heard.longest_wait_ms, ms(filled - woke));
            }
            if (shed) {
              heard.sheds += 1;
              if (trace) {
                fmt::print(stderr, "phase {} t={:.3f}s shed: queued {} left {}\n", phase.count(),
                           std::chrono::duration<double>(taken - t0).count(), queued, left);
              }
            }
            if (bob.queue->underruns() != underruns) {
              heard.underruns += 1;
              const double loop_idle = probe.idle_ms(filled);
              const char* why = "tick behind";
              if (loop_idle > 1.5) {
                heard.loop_stalled += 1;
                why = "loop stalled";
              } else if (last_shed && woke - *last_shed < 1s) {
                heard.after_shed += 1;
                why = "after shed";
              } else {
                heard.tick_behind += 1;
              }
              if (trace) {
                fmt::print(stderr,
                           "phase {} t={:.3f}s underrun ({}): queued {} loop idle {:.2f} ms "
                           "woke {:.2f} ms late, waited {:.2f} ms\n",
                           phase.count(), std::chrono::duration<double>(taken - t0).count(), why,
                           queued, loop_idle, ms(woke - taken), ms(filled - woke));
              }
            }
          }
          if (shed) last_shed = woke;
          auto it =
              std::find_if(out.begin(), out.end(), [](float x) { return std::fabs(x) > 0.1f; });
          if (it == out.end()) {
            in_click = false;
            continue;
          }
          if (in_click) continue;
          in_click = true;
          if (!measured) continue;
          const auto index = static_cast<std::size_t>(it - out.begin());
          const auto left_at = taken + std::chrono::microseconds(index * 1000 / 48);
          const auto entered = Clock::time_point(Clock::duration(click_entered.load()));
          std::lock_guard lock(m);
          samples.emplace_back(std::chrono::duration<double>(taken - t0).count(),
                               ms(left_at - entered));
          queue_wait.push_back(static_cast<double>(queued) / 48.0);
        }
      });
      co_await sleep_for(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kWarmUp)));
      probe.start_measuring();
      co_await sleep_for(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
      stop = true;
      mic.join();
      speaker.join();
      disconnect({&ann, &bob});
      co_await shut_down(*server, 300ms);
    };
    runtime::run_to_completion(io, body());
    std::vector<double> lat;
    for (auto& s : samples) lat.push_back(s.second);
    // Drift: least-squares slope of latency over time, in ms per minute.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto& [x, y] : samples) {
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double n = static_cast<double>(samples.size());
    const double slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0.0;
    bstate.counters["clicks"] = n;
    // Each late callback or tick shows as a whole 10 ms step in the latency.
    double steps = 0;
    for (std::size_t i = 1; i < lat.size(); ++i)
      steps += std::fabs(lat[i] - lat[i - 1]) > 8.0 ? 1 : 0;
    bstate.counters["steps_10ms"] = steps;
    bstate.counters["median_ms"] = percentile(lat, 0.5);
    bstate.counters["p99_ms"] = percentile(lat, 0.99);
    bstate.counters["drift_ms_per_min"] = slope * 60.0;
    bstate.counters["underruns"] = heard.underruns;
    bstate.counters["ur_loop_stalled"] = heard.loop_stalled;
    bstate.counters["ur_after_shed"] = heard.after_shed;
    bstate.counters["ur_tick_behind"] = heard.tick_behind;
    bstate.counters["sheds"] = heard.sheds;
    bstate.counters["waited_per_min"] = heard.waited * 60.0 / seconds;
    bstate.counters["wait_max_ms"] = heard.longest_wait_ms;
    bstate.counters["capture_chunk_ms"] = percentile(chunk_wait, 0.5);
    bstate.counters["playback_queue_ms"] = percentile(queue_wait, 0.5);
    bstate.counters["queue_kept_ms"] = percentile(heard.queued_ms, 0.5);
    bstate.counters["queued_p99_ms"] = percentile(heard.queued_ms, 0.99);
    bstate.counters["loop_stall_max_ms"] = probe.longest_ms();
    bstate.counters["loop_busy_max_ms"] = probe.longest_busy_ms();
    bstate.counters["loop_wait_max_ms"] = probe.longest_wait_ms();
    bstate.counters["loop_stalls_over_2ms"] = probe.stalls_over_2ms();
    bstate.counters["consumer_delay_max_ms"] = heard.longest_delay_ms;
    // What is left: the jitter prebuffer (depth 2), the wait for the mix tick, Opus and loopback.
    bstate.counters["prebuffer_tick_net_ms"] =
        percentile(lat, 0.5) - percentile(chunk_wait, 0.5) - percentile(queue_wait, 0.5);
  }
}
BENCHMARK(MouthToEar)
    ->ArgName("phase_ms")
    ->DenseRange(0, 9)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A connection that takes every send and drops it, as a server that never answers.
class NullConnection final : public SessionConnection {
 public:
  NullConnection() {
    auto [stx, srx] = runtime::make_channel<protocol::ServerMessage>();
    auto [vtx, vrx] = runtime::make_channel<protocol::VoicePacket>();
    server_tx = std::move(stx);
    voice_tx = std::move(vtx);
    server_rx_ = std::move(srx);
    voice_rx_ = std::move(vrx);
    identity_.user_id = 1;
    channels_ = {{0, "general", protocol::ChannelKind::Voice}};
  }
  const protocol::Identity& identity() const override { return identity_; }
  protocol::Role role() const override { return protocol::Role::Member; }
  const std::vector<protocol::Channel>& channels() const override { return channels_; }
  asio::awaitable<std::expected<void, ClientError>> send(protocol::ClientMessage) override {
    co_return std::expected<void, ClientError>{};
  }
  std::uint64_t written() const override { return 0; }
  std::expected<void, ClientError> send_voice(std::span<const std::uint8_t>) override {
    ++voice_sent;
    return {};
  }
  runtime::Receiver<protocol::ServerMessage> take_server_rx() override {
    return std::move(server_rx_);
  }
  runtime::Receiver<protocol::VoicePacket> take_voice_rx() override { return std::move(voice_rx_); }
  asio::awaitable<void> close() override { co_return; }

  runtime::Sender<protocol::ServerMessage> server_tx;
  runtime::Sender<protocol::VoicePacket> voice_tx;
  std::atomic<std::uint64_t> voice_sent{0};

 private:
  protocol::Identity identity_;
  std::vector<protocol::Channel> channels_;
  runtime::Receiver<protocol::ServerMessage> server_rx_;
  runtime::Receiver<protocol::VoicePacket> voice_rx_;
};

std::vector<std::vector<std::uint8_t>> opus_packets(std::size_t count) {
  auto encoder = client_core::new_voice_encoder();
  std::vector<std::vector<std::uint8_t>> out;
  std::array<std::uint8_t, client_core::kMaxPacketBytes> buf{};
  std::vector<float> frame(480);
  for (std::size_t n = 0; n < count; ++n) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      frame[i] = 0.2f * std::sin(0.03f * static_cast<float>(n * 480 + i));
    }
    auto len = client_core::encode_voice_frame(*encoder, frame, buf);
    out.emplace_back(buf.begin(), buf.begin() + *len);
  }
  return out;
}

void LoopPass16(benchmark::State& bstate) {
  log::set_filter("warn");
  const double seconds = seconds_to_run();
  const auto packets = opus_packets(100);
  for (auto _ : bstate) {
    asio::io_context io;
    Engine engine(io);
    set_transmit_settings(*engine.state.capture, TransmitSettings{PttMode::AlwaysOn, 0.03f, 0});
    NullConnection* link = nullptr;
    SessionDeps deps = engine.deps();
    engine.state.world.connect = [&](ConnectOptions) -> asio::awaitable<ConnectResult> {
      auto c = std::make_unique<NullConnection>();
      link = c.get();
      co_return c;
    };
    std::vector<double> cpu_per_window;
    long allocations = 0;
    double ticks = 0;
    auto body = [&]() -> asio::awaitable<void> {
      asio::co_spawn(
          io,
          run_session_with(engine.state, {"127.0.0.1:5050", "Ann", std::nullopt}, std::move(deps)),
          [&](std::exception_ptr, SessionResult r) { engine.end = std::move(r); });
      co_await engine.wait_event(is<ev::OutputDeviceInUse>);
      std::atomic<bool> stop{false};
      std::thread feeder([&] {
        Pacer pace;
        for (std::uint32_t seq = 0; !stop; ++seq) {
          pace.wait();
          audio::Frame f(480);
          for (std::size_t i = 0; i < f.size(); ++i) f[i] = 0.1f * std::sin(0.05f * i);
          (void)engine.frames.send(std::move(f));
          for (std::uint32_t sender = 2; sender < 18; ++sender) {
            (void)link->voice_tx.send(
                protocol::VoicePacket{packets[(seq + sender) % packets.size()], sender, seq});
          }
          // The interface takes the events as they come.
          while (engine.events.try_recv()) {
          }
        }
      });
      clockid_t loop_clock;
      pthread_getcpuclockid(pthread_self(), &loop_clock);
      std::thread sampler([&] {
        auto cpu_now = [&] {
          timespec ts{};
          clock_gettime(loop_clock, &ts);
          return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
        };
        Pacer pace;
        double last = cpu_now();
        while (!stop) {
          pace.wait();
          const double now = cpu_now();
          cpu_per_window.push_back(now - last);
          last = now;
        }
      });
      co_await sleep_for(1s);  // steady state: every sender's buffer is filled
      const long before = t_allocations;
      const auto start = Clock::now();
      co_await sleep_for(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
      allocations = t_allocations - before;
      ticks = ms(Clock::now() - start) / 10.0;
      stop = true;
      feeder.join();
      sampler.join();
      (void)engine.commands.send(cmd::Disconnect{});
      co_await sleep_for(50ms);
    };
    runtime::run_to_completion(io, body());
    bstate.counters["cpu_median_ms_per_10ms"] = percentile(cpu_per_window, 0.5);
    bstate.counters["cpu_p99_ms_per_10ms"] = percentile(cpu_per_window, 0.99);
    bstate.counters["loop_allocs_per_tick"] = static_cast<double>(allocations) / ticks;
    bstate.counters["voice_sent_per_tick"] =
        static_cast<double>(link ? link->voice_sent.load() : 0) / (ticks + 100.0);
  }
}
BENCHMARK(LoopPass16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-tick work alone, as the branches do it: gate, encode, send, 16 packets into the mixer,
// one mix and the append; allocations counted apart for the packet storage.
void VoiceWorkPerTick(benchmark::State& bstate) {
  const auto packets = opus_packets(100);
  auto encoder = wrap_encoder(*client_core::new_voice_encoder());
  client_core::Mixer mixer(2);
  audio::PlaybackQueue queue;
  std::array<std::uint8_t, client_core::kMaxPacketBytes> opus{};
  std::array<float, 480> mix{};
  std::vector<float> frame(480);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.1f * std::sin(0.05f * i);
  std::vector<std::vector<std::vector<std::uint8_t>>> inbox;  // per tick: 16 payload copies
  std::uint32_t seq = 0;
  std::uint32_t hangover = 0;
  long work_allocs = 0;
  long packet_allocs = 0;
  std::uint64_t sent = 0;
  std::vector<float> sink(480);
  for (auto _ : bstate) {
    bstate.PauseTiming();
    std::vector<protocol::VoicePacket> arriving;
    for (std::uint32_t sender = 2; sender < 18; ++sender) {
      arriving.push_back({packets[(seq + sender) % packets.size()], sender, seq});
    }
    bstate.ResumeTiming();
    long a0 = t_allocations;
    for (auto& p : arriving)
      (void)mixer.push_packet(std::move(p), client_core::MixerClock::time_point{});
    long a1 = t_allocations;
    GateInput in{false, TransmitSettings{PttMode::AlwaysOn, 0.03f, 0}, false, frame_loudness(frame),
                 true};
    if (transmit_gate(in, hangover)) {
      auto n = encoder->encode(frame, opus);
      if (n) sent += *n;
    }
    auto active = mixer.mix(mix);
    if (active) queue.push(mix);
    long a2 = t_allocations;
    packet_allocs += a1 - a0;
    work_allocs += a2 - a1;
    ++seq;
    bstate.PauseTiming();
    queue.fill(sink, 1);
    bstate.ResumeTiming();
  }
  benchmark::DoNotOptimize(sent);
  bstate.counters["work_allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(work_allocs), benchmark::Counter::kAvgIterations);
  bstate.counters["packet_allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(packet_allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(VoiceWorkPerTick)->Unit(benchmark::kMicrosecond);

// PostChat until MessagePosted returns through the server (the poster is subscribed).
void ChatRoundTrip(benchmark::State& bstate) {
  log::set_filter("warn");
  server::install_server_crypto_provider();
  std::vector<double> rtt;
  for (auto _ : bstate) {
    asio::io_context io;
    Engine ann(io);
    auto body = [&]() -> asio::awaitable<void> {
      auto server = co_await start_server(io);
      if (!server) co_return;
      ann.start(io, {address_of(*server), "Ann", std::nullopt});
      co_await ann.wait_event(is<ev::OutputDeviceInUse>);
      (void)ann.commands.send(cmd::SubscribeChat{1});
      co_await ann.wait_event(is<ev::MessageHistory>);
      for (int i = 0; i < 200; ++i) {
        const auto t = Clock::now();
        (void)ann.commands.send(cmd::PostChat{1, std::nullopt, fmt::format("m{}", i)});
        co_await ann.wait_event(is<ev::MessagePosted>);
        rtt.push_back(ms(Clock::now() - t));
        co_await sleep_for(
            std::chrono::microseconds(2000 + (i * 1370) % 9000));  // any phase of the tick
      }
      disconnect({&ann});
      co_await shut_down(*server);
    };
    runtime::run_to_completion(io, body());
  }
  bstate.counters["median_ms"] = percentile(rtt, 0.5);
  bstate.counters["p99_ms"] = percentile(rtt, 0.99);
}
BENCHMARK(ChatRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The server ends only this connection (an admin's kick) and keeps listening: from the loss
// being found until Reconnected, which comes on the first attempt.
void ReconnectAfterKick(benchmark::State& bstate) {
  log::set_filter("error");
  server::install_server_crypto_provider();
  std::vector<double> times;
  double first_attempt_ok = 0;
  for (auto _ : bstate) {
    asio::io_context io;
    Engine ann(io), admin(io);
    auto body = [&]() -> asio::awaitable<void> {
      auto started = co_await start_server(io, 0, true);
      if (!started) co_return;
      const std::string address = address_of(*started);
      ann.start(io, {address, "Ann", std::nullopt});
      admin.start(io, {address, "Admin", std::nullopt});
      co_await admin.wait_event(is<ev::OutputDeviceInUse>);
      std::uint32_t ann_id = 0;
      co_await ann.wait_event([&](const EngineEvent& e) {
        if (auto* c = std::get_if<ev::Connected>(&e)) ann_id = c->identity.user_id;
        return is<ev::OutputDeviceInUse>(e);
      });
      for (int i = 0; i < 20; ++i) {
        (void)admin.commands.send(cmd::Kick{ann_id});
        std::optional<Clock::time_point> lost;
        std::uint32_t attempt = 0;
        co_await ann.wait_event([&](const EngineEvent& e) {
          if (auto* st = std::get_if<ev::Status>(&e);
              st && st->text.starts_with("connection lost")) {
            lost = Clock::now();
          }
          if (auto* r = std::get_if<ev::Reconnecting>(&e)) attempt = r->attempt;
          if (auto* c = std::get_if<ev::Connected>(&e)) ann_id = c->identity.user_id;
          return is<ev::Reconnected>(e);
        });
        if (lost) times.push_back(ms(Clock::now() - *lost));
        if (attempt == 1) first_attempt_ok += 1;
        co_await sleep_for(50ms);
      }
      disconnect({&ann, &admin});
      co_await shut_down(*started);
    };
    runtime::run_to_completion(io, body());
  }
  bstate.counters["median_ms"] = percentile(times, 0.5);
  bstate.counters["p99_ms"] = percentile(times, 0.99);
  bstate.counters["first_attempt_ok"] = first_attempt_ok;
  bstate.counters["reconnects"] = static_cast<double>(times.size());
}
BENCHMARK(ReconnectAfterKick)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The server stops and is started again on the same port `down` later: from the loss being
// found until Reconnected, and the attempt that made it.
void ReconnectAfterRestart(benchmark::State& bstate) {
  log::set_filter("error");
  server::install_server_crypto_provider();
  const auto down = std::chrono::milliseconds(bstate.range(0));
  for (auto _ : bstate) {
    asio::io_context io;
    Engine ann(io);
    double took = 0;
    std::uint32_t attempt = 0;
    auto body = [&]() -> asio::awaitable<void> {
      auto server = co_await start_server(io);
      if (!server) co_return;
      const auto port = server->bound_control_addr().port();
      ann.start(io, {fmt::format("127.0.0.1:{}", port), "Ann", std::nullopt});
      co_await ann.wait_event(is<ev::OutputDeviceInUse>);
      co_await server->shutdown();
      server.reset();
      std::optional<Clock::time_point> lost;
      co_await ann.wait_event([&](const EngineEvent& e) {
        if (is<ev::Status>(e)) lost = Clock::now();
        return lost.has_value();
      });
      co_await sleep_for(down);
      server = co_await start_server(io, port);
      if (!server) co_return;
      co_await ann.wait_event(
          [&](const EngineEvent& e) {
            if (auto* r = std::get_if<ev::Reconnecting>(&e)) attempt = r->attempt;
            return is<ev::Reconnected>(e);
          },
          30s);
      took = ms(Clock::now() - *lost);
      disconnect({&ann});
      co_await shut_down(*server);
    };
    runtime::run_to_completion(io, body());
    bstate.counters["loss_to_reconnected_ms"] = took;
    bstate.counters["attempt"] = attempt;
  }
}
BENCHMARK(ReconnectAfterRestart)
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
