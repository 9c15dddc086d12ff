// The shutdown signals with a waker: each handled signal wakes its thread, which calls back.
#include "vl/engine/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vl::engine {
namespace {

// In a child process, so the handlers and the flag of this process stay as they were.
TEST(ShutdownWaker, EverySignalCallsTheWakeUpOnItsThread) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    install_shutdown_handlers();
    std::atomic<int> wakes{0};
    std::atomic<bool> on_its_thread{true};
    const auto main_thread = std::this_thread::get_id();
    const auto woken = [&](int n) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (wakes.load() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return wakes.load() == n;
    };
    {
      const ShutdownWaker waker([&] {
        if (std::this_thread::get_id() == main_thread) on_its_thread.store(false);
        wakes.fetch_add(1);
      });
      ::raise(SIGTERM);
      if (!woken(1) || !shutdown_requested.load()) ::_exit(10);
      ::raise(SIGINT);
      if (!woken(2)) ::_exit(11);
    }
    ::_exit(on_its_thread.load() ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vl::engine
