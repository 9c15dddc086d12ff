// The control session over QUIC: an endpoint's connections as the control task sees them,
// the telemetry port over a telemetry client, and the accept loop.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "vl/quic/endpoint.hpp"
#include "vl/runtime/watch.hpp"
#include "vl/server/control.hpp"
#include "vl/server/telemetry_port.hpp"
#include "vl/telemetry/client.hpp"

namespace vl::server {

// A QUIC connection the endpoint handed over, as the control task sees it.
std::unique_ptr<IncomingConnection> quic_incoming(quic::Connection connection);

std::shared_ptr<TelemetryPort> telemetry_port(telemetry::TelemetryClient client);

// Reports health ok ("accepting connections"), then starts one control task per incoming
// connection until the stop signal changes or goes, or the endpoint is closed. The tasks it
// started go on until their connections end.
asio::awaitable<void> accept_loop(quic::Endpoint endpoint, runtime::WatchReceiver<bool> stop,
                                  telemetry::TelemetryClient telemetry, StatePtr state,
                                  std::uint16_t voice_port, ControlOptions options = {});

}  // namespace vl::server
