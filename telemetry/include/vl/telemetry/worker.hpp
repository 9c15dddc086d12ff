// The background task behind a reporter: batches events, delivers them through a Sink, and keeps
// what could not be delivered in the queue file until a later delivery succeeds.
#pragma once

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vl/runtime/channel.hpp"
#include "vl/runtime/oneshot.hpp"
#include "vl/telemetry/config.hpp"
#include "vl/telemetry/event.hpp"
#include "vl/telemetry/queue_file.hpp"
#include "vl/telemetry/sink.hpp"

namespace vl::telemetry {

inline constexpr std::string_view kWorkerTarget = "voice_lumna::telemetry::worker";

// Answered once the worker's last flush is done; dropping it unanswered also ends the wait.
struct ShutdownRequest {
  runtime::OneshotSender<std::monostate> ack;
};
using WorkerMessage = std::variant<Event, ShutdownRequest>;

class TelemetryWorker {
 public:
  using Clock = std::chrono::steady_clock;

  TelemetryWorker(runtime::Receiver<WorkerMessage> receiver, std::shared_ptr<Sink> sink,
                  const TelemetryConfig& config);
  TelemetryWorker(TelemetryWorker&&) noexcept = default;
  ~TelemetryWorker();

  // Runs until a shutdown request or the end of the channel; runs on the receiver's loop.
  static asio::awaitable<void> run(TelemetryWorker worker);

  // Sends the queue file's events and the pending ones as one batch; failures are logged. A batch
  // that can be neither sent nor stored stays pending, its newest max_pending events.
  asio::awaitable<void> flush();
  // Appends a batch to the queue file, keeping it to at most max_pending lines. The batch is
  // handed back whatever the outcome.
  asio::awaitable<std::expected<void, std::string>> persist(std::vector<Event>& batch);
  asio::awaitable<bool> queue_exists();
  // The readable events of the queue file in file order, at most max_pending of them and none
  // beyond its first 64 MiB; the file is removed when it held any or held more.
  asio::awaitable<std::expected<std::vector<Event>, std::string>> drain_queue();

 private:
  asio::awaitable<void> run_loop();
  asio::awaitable<void> on_tick();
  asio::awaitable<void> on_event(Event event);
  void keep_pending(std::vector<Event> batch);
  bool coin();

  // The worker's task alone uses every field; file work runs on `pool` and is awaited.
  std::string queue_path_;
  std::deque<Event> pending_;
  std::size_t arrived_ = 0;  // events received since the last flush
  std::chrono::milliseconds flush_interval_;
  runtime::Receiver<WorkerMessage> receiver_;
  std::shared_ptr<Sink> sink_;
  std::size_t batch_size_;
  std::size_t max_pending_;
  bool debug_;
  std::uint64_t coin_state_;
  std::unique_ptr<asio::thread_pool> pool_;  // joined when the worker is destroyed
};

}  // namespace vl::telemetry
