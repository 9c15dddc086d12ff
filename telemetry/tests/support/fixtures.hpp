// Test fixtures: a loop on its own thread, a temporary directory and a scriptable sink.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vl/telemetry/sink.hpp"

namespace vl::telemetry::testing {

// A single-threaded loop running on a thread of its own until destroyed.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  asio::io_context& context() { return ioc_; }
  asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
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

// Polls `pred` until it holds; false after `timeout`.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

Event log_event(std::string ts);

}  // namespace vl::telemetry::testing
