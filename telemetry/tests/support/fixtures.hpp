// Test fixtures: a scriptable sink and line helpers, beside the shared loop thread, temporary
// directory, file helpers and polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vl/telemetry/sink.hpp"
#include "vl/testing/files.hpp"
#include "vl/testing/loop_thread.hpp"
#include "vl/testing/run.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::telemetry::test {

using vl::test::eventually;
using vl::test::LoopThread;
using vl::test::slurp;
using vl::test::TempDir;
using vl::test::write_file;

bool exists(const std::string& path);
std::vector<std::string> lines(const std::string& text);

// Records every batch; answers each with the current script (success by default) after `delay`.
class FakeSink final : public Sink {
 public:
  asio::awaitable<SinkResult> send(std::vector<Event> batch) override;

  void fail_with(std::optional<SinkError> error);
  void delay(std::chrono::milliseconds d);
  std::vector<std::vector<Event>> batches() const;
  std::size_t delivered() const;  // events in successful batches
  // Waits until `pred` holds for the recorded batches; false on timeout.
  bool wait_until(const std::function<bool(const std::vector<std::vector<Event>>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  // Written on the worker's loop, read by the test thread; guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<Event>> batches_;
  std::size_t delivered_ = 0;
  std::optional<SinkError> error_;
  std::chrono::milliseconds delay_{0};
};

Event log_event(std::string ts);

}  // namespace vl::telemetry::test
