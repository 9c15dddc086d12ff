/*
 * Lets a newly started instance replace the running one, using a file that holds the running
 * process's id. Acquiring reads the old id, ends that process if it is still this program, then
 * writes its own id and installs the shutdown handlers. Releasing deletes the file, provided it
 * still names the calling process. The helpers turn file text into an id in two steps:
 * parse_pid_text reads the number, and signallable_pid drops those that must not be passed to
 * kill.
 */
#include "vl/engine/single_instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "user_dirs.hpp"
#include "vl/engine/signals.hpp"
#include "vl/runtime/log.hpp"

namespace vl::engine {

namespace {

constexpr std::string_view kTarget = "voice_lumna::single_instance";
constexpr auto kExitWait = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kPollStep{50};
constexpr std::chrono::milliseconds kAfterKill{150};

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path, bool no_follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // A pid file is a few bytes; anything this long is not one.
    if (text.size() > 4096) break;
  }
  ::close(fd);
  return text;
}

std::optional<std::filesystem::path> read_link(const std::filesystem::path& link) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(link, error);
  if (error) return std::nullopt;
  return target;
}

bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests for the process. EPERM means that it exists under
  // another user, so ESRCH alone counts as gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether the live process `pid` is a previous instance of this program.
bool is_previous_instance(pid_t pid) {
  // The system may give an old id to an unrelated process, so a live pid is not proof. The command
  // name must match, and so must the executable path when both links can be read.
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto comm = read_small_file(proc + "/comm", false);
  if (!comm || trim(*comm) != kProgramName) return false;
  const auto theirs = read_link(proc + "/exe");
  const auto ours = read_link("/proc/self/exe");
  // Another user's instance hides its executable: it still counts as ours.
  return !theirs || !ours || *theirs == *ours;
}

void end_previous_instance(pid_t pid, const WaitClock& clock) {
  VL_INFO(kTarget, "voice-lumna: previous instance detected, asking it to exit",
          log::kv("old_pid", pid));
  (void)send_signal(pid, SIGTERM);
  // With 50 ms steps this allows about 40 checks in the two seconds. The loop ends early once the
  // process is gone, so a quick exit costs one step or none.
  const auto deadline = clock.now() + kExitWait;
  while (clock.now() < deadline && !gone(pid)) clock.sleep(kPollStep);
  if (!process_alive(pid)) return;
  VL_WARN(kTarget, "previous instance didn't exit on SIGTERM, escalating to SIGKILL",
          log::kv("old_pid", pid));
  (void)send_signal(pid, SIGKILL);
  // SIGKILL takes effect asynchronously; the pause gives the system time to tear the process down
  // before the new instance goes on.
  clock.sleep(kAfterKill);
}

std::expected<void, std::string> write_own_pid(const PidFileLocation& location) {
  // Without O_TRUNC a shorter id would keep the tail of a longer one: 99 written over 12345 would
  // read as 99345.
  const int flags =
      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (location.no_follow ? O_NOFOLLOW : 0);
  const int fd = ::open(location.path.c_str(), flags, 0600);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    const std::string text = std::to_string(::getpid());
    std::size_t done = 0;
    while (done < text.size() && error == 0) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      // An interrupted write leaves both error and done unchanged, so the loop tries the same
      // bytes again. A partial write advances done, and the rest follows in the next round.
      if (n < 0 && errno != EINTR) error = errno;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close. An earlier error is kept, as it is
    // the first cause.
    if (::close(fd) != 0 && error == 0) error = errno;
  }
  if (error == 0) return {};
  return std::unexpected(
      fmt::format("write {}: {}", location.path.string(), detail::os_error_text(error)));
}

}  // namespace

PidFileLocation pid_file_location_for(const char* xdg_cache_home,
                                      const std::optional<std::filesystem::path>& home,
                                      const char* tmpdir) {
  if (auto dir = detail::xdg_directory(xdg_cache_home, home, ".cache"))
    return {*dir / "voice-lumna" / "lock.pid", false};
  // The temp directory is normally shared between users, so the file name there may already be a
  // symlink made by someone else. The true flag makes both the read and the write refuse to follow
  // it; the path in the user's cache directory is opened normally.
  const std::filesystem::path temp = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  return {temp / "voice-lumna.pid", true};
}

PidFileLocation pid_file_location() {
  return pid_file_location_for(std::getenv("XDG_CACHE_HOME"), detail::home_directory(),
                               std::getenv("TMPDIR"));
}

// Accepts surrounding whitespace and one plus sign: " +42\n" gives 42. The whole text must be used
// up, so "12a" gives nullopt, as does 4294967296, which overflows 32 bits.
std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after the plus is removed, so "+-5" and "++5" fail here, as does a lone "+".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<pid_t> signallable_pid(std::string_view text, pid_t own_pid) {
  const auto value = parse_pid_text(text);
  // kill treats 0 as the caller's process group and negative values as groups or, for -1, every
  // process it may signal. 4294967295 parses as a number but would become -1 in a pid_t, so the
  // upper bound is tested before the cast. Process 1 is init and is never a target.
  if (!value || *value <= 1 || *value > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const auto pid = static_cast<pid_t>(*value);
  if (pid == own_pid) return std::nullopt;
  return pid;
}

std::expected<std::filesystem::path, std::string> acquire_single_instance() {
  return acquire_single_instance(pid_file_location());
}

std::expected<std::filesystem::path, std::string> acquire_single_instance(
    const PidFileLocation& location, const WaitClock& clock) {
  if (auto dir = detail::make_private_dirs(location.path.parent_path()); !dir)
    return std::unexpected(dir.error());
  // Must come before write_own_pid, which truncates the file and with it the only record of the
  // old instance. A missing or unreadable file simply means that there is nobody to end.
  const auto text = read_small_file(location.path, location.no_follow);
  const auto pid = text ? signallable_pid(*text, ::getpid()) : std::nullopt;
  if (pid && !gone(*pid) && is_previous_instance(*pid)) end_previous_instance(*pid, clock);
  if (auto written = write_own_pid(location); !written) return std::unexpected(written.error());
  install_shutdown_handlers();
  return location.path;
}

void release_single_instance(const std::filesystem::path& pid_file) {
  const auto text = read_small_file(pid_file, false);
  if (!text) return;
  const auto pid = parse_pid_text(*text);
  // A newer instance may have put its own id here while this one was shutting down; its file must
  // then stay.
  if (pid && static_cast<pid_t>(*pid) == ::getpid()) ::unlink(pid_file.c_str());
}

std::expected<void, std::error_code> send_signal(pid_t pid, int signal) {
  if (::kill(pid, signal) == 0) return {};
  return std::unexpected(std::error_code(errno, std::system_category()));
}

bool process_alive(pid_t pid) {
  return !gone(pid);
}

}  // namespace vl::engine
