#pragma once
// Presence and idle detection. Online means "automatic": the user shows as Afk after
// afk_idle_seconds without activity. Dnd also mutes the microphone.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "vl/client_core/client.hpp"
#include "vl/engine/engine_state.hpp"

namespace vl::engine {

// Manual Afk or Dnd as they are; manual Online becomes Afk once the whole seconds since
// `last_activity` reach `afk_idle_seconds` (0: never). A clock earlier than `last_activity`
// counts as no idle time.
Presence effective_presence(Presence manual, std::uint64_t afk_idle_seconds,
                            EngineClock::time_point last_activity, EngineClock::time_point now);

// Recomputes the effective presence at `now` into `state.presence_effective`. When it changed,
// or when `forced`: sets the mute flag (Dnd mutes), sends PresenceChanged when the own id is known
// and SetPresence through the connection when one is given (a failed send is logged, nothing
// more). Returns the effective presence.
asio::awaitable<Presence> update_presence(std::optional<std::uint32_t> own_user_id,
                                          EngineState& state, client_core::Client* client,
                                          bool forced, EngineClock::time_point now);

// The same with the server send given as a function (absent: no connection), for callers that
// reach the server through their own connection type.
using PresenceSender =
    std::function<asio::awaitable<std::expected<void, client_core::ClientError>>(Presence)>;
asio::awaitable<Presence> update_presence(std::optional<std::uint32_t> own_user_id,
                                          EngineState& state, const PresenceSender& send,
                                          bool forced, EngineClock::time_point now);

}  // namespace vl::engine
