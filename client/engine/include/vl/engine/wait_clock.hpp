#pragma once
// Where a blocking wait of the start-up or the end takes its time from: the steady clock and a
// real sleep, or a recorder in tests.

#include <chrono>
#include <functional>
#include <thread>

namespace vl::engine {

struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

}  // namespace vl::engine
