// The honest client: the client library's own connect from 127.0.0.1 once a second, timed from
// the start of the attempt to its Welcome, on a thread and loop of its own so the attack's
// work never delays it.
#include <fmt/format.h>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "stress.hpp"
#include "vl/client_core/client.hpp"

namespace vl::stress {

struct Prober::State {
  Target target;
  std::chrono::milliseconds duration;
  asio::io_context io;
  std::thread thread;
  std::mutex mutex;  // guards result: written by the attempts, read by join()
  ProbeResult result;
  int pending = 0;  // attempts still running; loop thread only
  bool started = false;
};

namespace {

asio::awaitable<void> attempt(Prober::State* s) {
  client_core::ConnectOptions o;
  o.server_addr = s->target.control;
  o.server_name = s->target.server_name;
  o.name = "honest";
  o.connect_timeout = std::chrono::seconds(5);
  const auto t0 = Clock::now();
  auto client = co_await client_core::Client::connect(s->io, o);
  const double ms = ms_since(t0);
  {
    std::lock_guard lock(s->mutex);
    if (client)
      s->result.ok_ms.push_back(ms);
    else
      s->result.failures.push_back(client.error().message());
  }
  if (client) (void)co_await client_core::Client::close(std::move(*client));
  --s->pending;
}

asio::awaitable<void> schedule(Prober::State* s) {
  asio::steady_timer timer(s->io);
  const auto t0 = Clock::now();
  for (auto k = 0; std::chrono::seconds(k) < s->duration; ++k) {
    timer.expires_at(t0 + std::chrono::seconds(k));
    co_await timer.async_wait(asio::use_awaitable);
    ++s->pending;
    asio::co_spawn(s->io, attempt(s), asio::detached);
  }
  while (s->pending > 0) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

Prober::Prober(Target target, std::chrono::milliseconds duration) : s_(std::make_unique<State>()) {
  s_->target = std::move(target);
  s_->duration = duration;
}

Prober::~Prober() {
  if (s_->thread.joinable()) s_->thread.join();
}

void Prober::start() {
  if (s_->started) return;
  s_->started = true;
  s_->thread = std::thread([s = s_.get()] {
    asio::co_spawn(s->io, schedule(s), [s](std::exception_ptr) { s->io.stop(); });
    s->io.run();
  });
}

ProbeResult Prober::join() {
  if (s_->thread.joinable()) s_->thread.join();
  std::lock_guard lock(s_->mutex);
  return s_->result;
}

}  // namespace vl::stress
