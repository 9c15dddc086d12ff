#include "support/fixtures.hpp"

#include <stdlib.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vl::telemetry::testing {

LoopThread::LoopThread() {
  guard_.emplace(asio::make_work_guard(ioc_));
  thread_ = std::thread([this] { ioc_.run(); });
}

LoopThread::~LoopThread() {
  guard_.reset();
  ioc_.stop();
  thread_.join();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-telemetry-XXXXXX").string();
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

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
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(batches_); });
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Event log_event(std::string ts) {
  Event e;
  e.ts = std::move(ts);
  e.kind = EventKind::Log;
  return e;
}

}  // namespace vl::telemetry::testing
