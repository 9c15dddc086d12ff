#pragma once
// The body of the thread that hosts a LAN server for the interface: its own single-threaded loop,
// one report on the ready channel, then serving until the stop signal fires.

#include <cstdint>
#include <string_view>
#include <variant>

#include "vl/runtime/channel.hpp"
#include "vl/runtime/oneshot.hpp"
#include "vl/server/server.hpp"

namespace vl::engine {

using server::EmbeddedReady;
using server::EmbeddedServerError;

inline constexpr std::string_view kEmbeddedServerThreadName = "voice-lumna-embedded-server";

// Names the calling thread, installs the TLS provider, builds the loop and runs the embedded
// server on all interfaces with the given ports. Reports exactly once on `ready` (a report nobody
// takes is dropped): the two bound addresses, `Server` with the start error, or `Runtime` when
// the loop cannot be built. Serves until `stop` fires, by a send or by its sender being dropped,
// then shuts the server down and returns.
void embedded_server_thread_main(runtime::Sender<EmbeddedReady> ready,
                                 runtime::OneshotReceiver<std::monostate> stop,
                                 std::uint16_t control_port, std::uint16_t voice_port);

}  // namespace vl::engine
