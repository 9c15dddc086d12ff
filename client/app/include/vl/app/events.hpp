#pragma once
// How the engine's reports change the interface state.

#include <cstdint>
#include <string>
#include <vector>

#include "vl/app/client_app.hpp"

namespace vl::app {

// Applies every waiting event, in sending order, without blocking; an empty channel and one
// whose senders are all gone both end the drain quietly.
void drain_engine_events(ClientApp& app);

// Applies one event.
void apply_event(ClientApp& app, engine::EngineEvent event);

// "{name}#{discriminator}" with the discriminator zero-padded to four digits.
std::string display_name_of(const protocol::Identity& identity);

// Puts `channels` in the order of `ids`; unnamed channels follow in no particular order.
void reorder_channels(std::vector<Channel>& channels, const std::vector<std::uint8_t>& ids);

}  // namespace vl::app
