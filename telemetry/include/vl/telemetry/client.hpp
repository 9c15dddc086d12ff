// The handle through which the program reports. Cheap to copy; reporting never waits and never
// fails its caller: an event that cannot be passed on is dropped silently.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vl/telemetry/config.hpp"
#include "vl/telemetry/event.hpp"
#include "vl/telemetry/sink.hpp"
#include "vl/telemetry/worker.hpp"

namespace vl::telemetry {

class TelemetryClient {
 public:
  static constexpr std::chrono::milliseconds kShutdownLimit{10000};

  // Starts the worker with an HttpSink on `executor`'s loop (which must be single-threaded).
  static TelemetryClient create(asio::any_io_executor executor, TelemetryConfig config);
  // The same with a sink of the caller's choice.
  static TelemetryClient with_sink(asio::any_io_executor executor, TelemetryConfig config,
                                   std::shared_ptr<Sink> sink);
  // Source "disabled"; every event is discarded; no worker, file or socket. Needs no loop.
  static TelemetryClient disabled();

  const std::string& source() const { return shared_->source; }

  // Fills in the handle's source when the event has none and queues it for the worker.
  void send(Event event) const;
  // Kind metric, no level, message = name, data "value" (null when not finite).
  void metric(std::string name, double value) const;
  // Kind health, no level, data "status"; a reason becomes the message and data "reason".
  void health(HealthStatus status, std::optional<std::string> reason = std::nullopt) const;
  // Kind session, level info.
  void session(std::string message) const;
  // Kind log, level info.
  void info(std::string message) const;

  // Asks the worker to flush and stop; waits for its answer at most `limit`. Returns at once when
  // the worker is gone or the handle is disabled.
  asio::awaitable<void> shutdown(std::chrono::milliseconds limit = kShutdownLimit) const;

 private:
  struct Shared {
    std::string source;
    runtime::Sender<WorkerMessage> sender;
  };
  explicit TelemetryClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<const Shared> shared_;
};

}  // namespace vl::telemetry
