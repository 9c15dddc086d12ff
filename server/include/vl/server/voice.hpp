// The server's voice path: one task that receives every datagram on the UDP voice socket,
// applies the relay rule (relay_rule.hpp) and sends the result.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "vl/runtime/watch.hpp"
#include "vl/server/metrics.hpp"
#include "vl/server/relay_rule.hpp"
#include "vl/server/state.hpp"
#include "vl/telemetry/client.hpp"

namespace vl::server {

inline constexpr std::string_view kVoiceTarget = "voice_lumna_server::voice";
// The receive buffer the voice socket asks the kernel for, so bursts survive a busy loop.
inline constexpr int kVoiceReceiveBuffer = 4 * 1024 * 1024;

using VoiceSocket = asio::ip::udp::socket;

// A non-blocking UDP socket bound to `addr` on `io`, asking for kVoiceReceiveBuffer (the kernel
// may grant less; that is not an error). Fails with the bind's error.
std::expected<std::shared_ptr<VoiceSocket>, std::error_code> open_voice_socket(
    asio::io_context& io, const asio::ip::udp::endpoint& addr);

// Runs until the stop signal changes or its sender is gone, holding every session to `budget`.
// Receive and send errors are logged and never end it; only failing to read the socket's local
// address at the start does (then an error event goes to telemetry and an ERROR line to the log).
asio::awaitable<void> voice_relay_task(std::shared_ptr<VoiceSocket> socket, StatePtr state,
                                       std::shared_ptr<VoiceStats> stats, VoiceBudget budget,
                                       runtime::WatchReceiver<bool> stop,
                                       telemetry::TelemetryClient telemetry);

}  // namespace vl::server
