#pragma once
// Fake LAN server threads for the hosting tests, and what they saw: the port pairs tried and how
// each thread ended, shared with threads that may outlive their attempt.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "vl/engine/local_server.hpp"

namespace vl::engine::test {

struct ServerThreads {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;
  bool released = false;  // the blocked threads may go on
  int ended = 0;
  int stopped_by_itself = 0;  // found the stop signal fired without a send

  void started(std::uint16_t control, std::uint16_t voice);
  void end(bool abandoned);
  void wait_ended(int n);
};

// Waits for the stop signal the way the server does: fired by a send or by a dropped sender.
// True when it was dropped unsent.
bool wait_for_stop(runtime::OneshotReceiver<std::monostate>& stop);

// Reports the addresses (all interfaces) for `good_port` and serves until stopped; every other
// attempt fails with a Server error naming its port.
ServerThreadBody serving_on(std::shared_ptr<ServerThreads> threads, std::uint16_t good_port);

}  // namespace vl::engine::test
