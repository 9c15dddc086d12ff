#pragma once
// The program's end after its window has closed: the engine is told to stop and given a little
// time, the pid file goes, a failure is written, and the process ends with its exit status.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vl/engine/commands.hpp"
#include "vl/engine/engine_thread.hpp"

namespace vl::engine {

// Sends Shutdown and waits for the engine thread (stop_engine_thread, at most `limit`), then takes
// the run's failure: a lost X server (also one met after the window closed), else `window_failure`.
// Removes `pid_file` (release_single_instance) and writes "Error: {failure}" to standard error.
// Returns the exit status, 1 after a failure and 0 otherwise, once the thread was joined. A
// thread still running would use objects that returning from main destroys: then the log and
// the standard streams are flushed and the process ends at once with std::_Exit(status).
[[nodiscard]] int end_program(const CommandSender& shutdown, EngineThread& engine,
                              const std::optional<std::filesystem::path>& pid_file,
                              std::optional<std::string> window_failure,
                              std::chrono::milliseconds limit = kEngineStopWait);

}  // namespace vl::engine
