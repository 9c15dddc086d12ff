#pragma once
// The one clock the engine, its sessions and their rules read: monotonic, never the wall clock.
// Where the time comes from is the engine world's (EngineWorld::clock); rules take it passed in.

#include <chrono>

namespace vl::engine {

using EngineClock = std::chrono::steady_clock;

}  // namespace vl::engine
