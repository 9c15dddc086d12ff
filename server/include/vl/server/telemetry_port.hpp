// What the control tasks report to telemetry. The server hands in a port over its
// TelemetryClient; tests record the events.
#pragma once

#include <optional>
#include <string>

#include "vl/telemetry/client.hpp"
#include "vl/telemetry/event.hpp"

namespace vl::server {

class TelemetryPort {
 public:
  virtual ~TelemetryPort() = default;
  // Queues one event; never blocks or fails.
  virtual void send(telemetry::Event event) = 0;
  virtual void health(telemetry::HealthStatus status, std::optional<std::string> reason) = 0;
};

// A log event (kind log) with the given level and message, stamped now.
telemetry::Event log_event(telemetry::EventLevel level, std::string message);

// Discards everything (the embedded host's disabled telemetry).
class NullTelemetry final : public TelemetryPort {
 public:
  void send(telemetry::Event) override {}
  void health(telemetry::HealthStatus, std::optional<std::string>) override {}
};

// The server's TelemetryClient as a port.
class ClientTelemetryPort final : public TelemetryPort {
 public:
  explicit ClientTelemetryPort(telemetry::TelemetryClient client) : client_(std::move(client)) {}
  void send(telemetry::Event event) override { client_.send(std::move(event)); }
  void health(telemetry::HealthStatus status, std::optional<std::string> reason) override {
    client_.health(status, std::move(reason));
  }

 private:
  telemetry::TelemetryClient client_;
};

}  // namespace vl::server
