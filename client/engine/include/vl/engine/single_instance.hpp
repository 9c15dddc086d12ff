#pragma once
// At most one client per user: a new instance asks the previous one (recorded in a pid file) to
// exit, then records itself. Best effort: any failure means running on without the lock.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vl/engine/wait_clock.hpp"

namespace vl::engine {

// The process name a previous instance must carry.
inline constexpr std::string_view kProgramName = "voice-lumna";

struct PidFileLocation {
  std::filesystem::path path;
  // The shared temporary directory: the file is opened without following a symbolic link.
  bool no_follow = false;
};

// XDG_CACHE_HOME (when absolute) or HOME/.cache, then voice-lumna/lock.pid; without a home
// directory TMPDIR (or /tmp), then voice-lumna.pid.
PidFileLocation pid_file_location();
// The same rule for given values (null: unset).
PidFileLocation pid_file_location_for(const char* xdg_cache_home,
                                      const std::optional<std::filesystem::path>& home,
                                      const char* tmpdir);

// A pid file's number: white space trimmed, one optional "+", an unsigned 32-bit decimal.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);
// The recorded process we may signal: a whole number above 1 that fits a pid_t and is not ours
// (0 or a negative pid would signal process groups).
std::optional<pid_t> signallable_pid(std::string_view text, pid_t own_pid);

// Ends a previous instance of this program, writes our pid (mode 0600) and installs the
// shutdown handlers (install_shutdown_handlers). The pid file path, or why the lock could not be
// taken ("mkdir ...", "write ..."); no handlers are installed then.
std::expected<std::filesystem::path, std::string> acquire_single_instance();
// With `clock`, the previous instance gets 2 s after SIGTERM (looked at every 50 ms) and
// 150 ms after SIGKILL.
std::expected<std::filesystem::path, std::string> acquire_single_instance(
    const PidFileLocation& location, const WaitClock& clock = {});

// Removes the pid file while it still holds our pid; every failure is silent.
void release_single_instance(const std::filesystem::path& pid_file);

// kill(pid, signal); the system's error when it fails.
std::expected<void, std::error_code> send_signal(pid_t pid, int signal);
// True unless kill(pid, 0) fails with ESRCH (EPERM: alive, another user's).
bool process_alive(pid_t pid);

}  // namespace vl::engine
