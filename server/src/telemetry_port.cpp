// Events the control tasks build for telemetry.
#include "vl/server/telemetry_port.hpp"

namespace vl::server {

telemetry::Event log_event(telemetry::EventLevel level, std::string message) {
  auto event = telemetry::Event::make(telemetry::EventKind::Log);
  event.level = level;
  event.message = std::move(message);
  return event;
}

}  // namespace vl::server
