// Helpers for the voice relay, metrics and start-up tests: a telemetry sink that records every
// event and plain UDP peers, beside the shared loop thread, temporary directory and polling.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vl/telemetry/client.hpp"
#include "vl/telemetry/sink.hpp"
#include "vl/testing/loop_thread.hpp"
#include "vl/testing/run.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::server::test {

using vl::test::eventually;
using vl::test::LoopThread;
using vl::test::TempDir;

// Keeps every event the worker delivers; the test thread reads them.
class RecordingSink final : public telemetry::Sink {
 public:
  asio::awaitable<telemetry::SinkResult> send(std::vector<telemetry::Event> batch) override {
    std::lock_guard lock(mutex_);
    for (auto& e : batch) events_.push_back(std::move(e));
    co_return telemetry::SinkResult{};
  }
  std::vector<telemetry::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Written on the worker's loop, read by the test thread.
  mutable std::mutex mutex_;
  std::vector<telemetry::Event> events_;
};

// A telemetry client on `executor` whose events land in `sink` (batched; shutdown() flushes).
inline telemetry::TelemetryClient recording_client(asio::any_io_executor executor,
                                                   std::shared_ptr<RecordingSink> sink,
                                                   const TempDir& dir) {
  telemetry::TelemetryConfig config;
  config.project = "relay-test";
  config.queue_path = dir.file("queue.jsonl");
  config.batch_size = 1;
  config.flush_interval = std::chrono::milliseconds(20);
  return telemetry::TelemetryClient::with_sink(std::move(executor), config, std::move(sink));
}

// A UDP socket on 127.0.0.1 used synchronously from the test thread.
class UdpPeer {
 public:
  using Endpoint = asio::ip::udp::endpoint;
  UdpPeer() : socket_(io_, Endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}

  Endpoint local() const { return socket_.local_endpoint(); }
  void send_to(const Endpoint& to, const std::vector<std::uint8_t>& bytes) {
    socket_.send_to(asio::buffer(bytes), to);
  }
  // The next datagram within `limit` (64 KiB at most), or none.
  std::optional<std::vector<std::uint8_t>> recv(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    Endpoint from;
    const std::size_t n = socket_.receive_from(asio::buffer(buf), from);
    buf.resize(n);
    return buf;
  }
  // True when a datagram is waiting now.
  bool has_pending() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

}  // namespace vl::server::test
