/*
 * Plays server threads that either report a failed bind or serve until told to stop, and counts
 * how they ended. The counts sit in a shared object under one mutex, so a test can wait for
 * threads it no longer holds.
 */
#include "support/server_threads.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace vl::engine::test {

using namespace std::chrono_literals;

void ServerThreads::started(std::uint16_t control, std::uint16_t voice) {
  std::lock_guard lock(mutex);
  ports.emplace_back(control, voice);
}

void ServerThreads::end(bool abandoned) {
  std::lock_guard lock(mutex);
  ++ended;
  stopped_by_itself += abandoned ? 1 : 0;
  changed.notify_all();
}

void ServerThreads::wait_ended(int n) {
  std::unique_lock lock(mutex);
  // At least `n`, so threads that ended before the call or beyond the number asked for don't block
  // it.
  changed.wait(lock, [&] { return ended >= n; });
}

bool wait_for_stop(runtime::OneshotReceiver<std::monostate>& stop) {
  for (;;) {
    auto r = stop.try_recv();
    if (r) return false;
    // Closed means the sender went away without sending. Any other error is taken as nothing there
    // yet, and the loop looks again after 1 ms.
    if (r.error() == runtime::RecvError::Closed) return true;
    std::this_thread::sleep_for(1ms);
  }
}

ServerThreadBody serving_on(std::shared_ptr<ServerThreads> threads, std::uint16_t good_port) {
  // The body holds its own share of the counters, which keeps them alive for as long as it may
  // run.
  return [threads, good_port](runtime::Sender<EmbeddedReady> ready,
                              runtime::OneshotReceiver<std::monostate> stop, std::uint16_t c,
                              std::uint16_t v) {
    const auto any = [](std::uint16_t port) {
      return asio::ip::udp::endpoint(asio::ip::address_v4::any(), port);
    };
    threads->started(c, v);
    if (c != good_port) {
      threads->end(false);  // before the report, so the host never outruns the count
      (void)ready.send(EmbeddedReady(
          std::unexpect,
          EmbeddedServerError{EmbeddedServerError::Kind::Server, fmt::format("bind {}", c)}));
      return;
    }
    (void)ready.send(EmbeddedReady(std::pair{any(c), any(v)}));
    const bool abandoned = wait_for_stop(stop);
    std::this_thread::sleep_for(20ms);  // a shutdown that takes a while
    threads->end(abandoned);
  };
}

}  // namespace vl::engine::test
