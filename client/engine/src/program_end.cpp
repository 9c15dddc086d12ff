#include "vl/engine/program_end.hpp"

#include <cstdio>
#include <cstdlib>

#include "vl/engine/single_instance.hpp"
#include "vl/engine/x11_guard.hpp"
#include "vl/runtime/log.hpp"

namespace vl::engine {

int end_program(const CommandSender& shutdown, EngineThread& engine,
                const std::optional<std::filesystem::path>& pid_file,
                std::optional<std::string> window_failure, std::chrono::milliseconds limit) {
  const bool finished = stop_engine_thread(shutdown, engine, limit);
  // A lost X server fails the run also when the hotkey's connection met it after the window.
  std::optional<std::string> failure = x11_connection_lost();
  if (!failure) failure = std::move(window_failure);
  const int status = failure ? 1 : 0;
  // The lock, near the end: a new instance may start from here on.
  if (pid_file) release_single_instance(*pid_file);
  // The failure, after everything else has been ended.
  if (failure) std::fprintf(stderr, "Error: %s\n", failure->c_str());
  if (!finished) {
    // The log writes to standard output: its flush also empties what stdio holds there.
    log::flush();
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace vl::engine
