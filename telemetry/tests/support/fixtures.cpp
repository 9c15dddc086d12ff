/*
 * Lets a test script and watch event delivery through a sink that records batches, with small
 * path, text and event helpers beside it. The test thread sets the script while send() runs as a
 * coroutine, and mutex_ guards what they share. A batch is recorded before its answer is chosen,
 * so a failed one shows in batches() but not in delivered().
 */
#include "support/fixtures.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>

namespace vl::telemetry::test {

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

asio::awaitable<SinkResult> FakeSink::send(std::vector<Event> batch) {
  std::chrono::milliseconds d{};
  {
    // This lock ends before the co_await, so the test thread can still use the sink during the
    // delay.
    std::lock_guard lock(mutex_);
    d = delay_;
  }
  if (d.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::lock_guard lock(mutex_);
  const std::size_t n = batch.size();
  batches_.push_back(std::move(batch));
  changed_.notify_all();
  if (error_) co_return std::unexpected(*error_);
  delivered_ += n;
  co_return SinkResult{};
}

void FakeSink::fail_with(std::optional<SinkError> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void FakeSink::delay(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  delay_ = d;
}

std::vector<std::vector<Event>> FakeSink::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::size_t FakeSink::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

bool FakeSink::wait_until(const std::function<bool(const std::vector<std::vector<Event>>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  // `pred` runs with mutex_ held, so it must not call back into this sink.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(batches_); });
}

Event log_event(std::string ts) {
  Event e;
  e.ts = std::move(ts);
  e.kind = EventKind::Log;
  return e;
}

}  // namespace vl::telemetry::test
