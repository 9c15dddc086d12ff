// The rule book: applies one ClientMessage of a registered session to the shared state and the
// storage, queues the broadcasts, and returns the direct reply for the sender. Plain code over
// values: no waiting, no clock (the caller passes the time).
#pragma once

#include <cstdint>
#include <optional>

#include "vl/protocol/records.hpp"
#include "vl/server/state.hpp"
#include "vl/server/storage.hpp"

namespace vl::server {

using protocol::kMaxBodyBytes;
inline constexpr std::uint16_t kSubscribePageSize = 50;
// Besides the 64-character cut, a user-given channel name keeps at most this many bytes: 255
// channels of 64 four-byte characters would not fit in one Welcome frame.
inline constexpr std::size_t kMaxChannelNameBytes = 252;

// `now_ms` is the real-time clock in ms since the epoch, taken once per request.
std::optional<protocol::ServerMessage> handle_client_message(ServerState& state, Session& session,
                                                             protocol::ClientMessage msg,
                                                             std::uint64_t now_ms);

// None when the channel list holds a Threaded channel with that id; the Error reply otherwise.
std::optional<protocol::ServerMessage> require_threaded_channel(const ServerState& state,
                                                                std::uint8_t channel_id);

protocol::ServerMessage storage_error_reply(const StorageError& error);

// MessageHistory that fits in one frame: oldest messages are dropped (has_more then true).
protocol::ServerMessage fitted_history(std::uint8_t channel_id,
                                       std::vector<protocol::ChatMessage> messages, bool has_more);

// Milliseconds since the Unix epoch from the real-time clock; 0 before 1970.
std::uint64_t realtime_now_ms();

}  // namespace vl::server
