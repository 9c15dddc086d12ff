/*
 * Runs a private set of sound daemons as child processes sharing one temporary directory and one
 * process group. start() makes the directories, then launch() brings the daemons up in dependency
 * order, waiting through await_ready until each stage answers before starting the next. Only once
 * all of that holds does launch() change this process's own environment. Daemons and pactl calls
 * alike go through spawn, which gives them env_ and a log file. The destructor stops the group,
 * restores the environment and deletes the directory, in that order.
 */
#include "support/pipewire_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "vl/testing/exec.hpp"
#include "vl/testing/files.hpp"
#include "vl/testing/run.hpp"

extern char** environ;

namespace vl::audio::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vl::test::ExecImage;
using vl::test::slurp;
// Daemons and pactl are processes: polling them faster only costs CPU.
constexpr auto kPoll = std::chrono::milliseconds(20);

namespace {

// Variables that would point a daemon, pactl or this process at another server or display.
constexpr const char* kCleared[] = {"PULSE_SERVER",   "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR",
                                    "PIPEWIRE_PROPS", "DISPLAY",         "WAYLAND_DISPLAY"};

// Reaps `pid` within `limit`; true once it has ended.
bool reap(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  int st = 0;
  const bool ended = vl::test::eventually(
      [&] {
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        // ECHILD means there is no such child left to wait for, so polling on would be pointless.
        return r == pid || (r < 0 && errno == ECHILD);
      },
      limit, kPoll);
  // Signal deaths are mapped as a shell does: SIGKILL (9) becomes 137. After a timeout `st` is
  // still 0 and reads as success, so callers must look at the return value first.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return ended;
}

}  // namespace

PipeWireServer::PipeWireServer(Key) {
  std::string pattern = (fs::temp_directory_path() / "vl-pipewire-XXXXXX").string();
  // A constructor has no result to return, so failure leaves dir_ empty, which start() checks.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  runtime_ = dir_ / "run";
  for (const char* sub : {"run", "config", "state", "data", "home"})
    fs::create_directories(dir_ / sub);
  ::chmod(runtime_.c_str(), 0700);
  // HOME and the XDG directories all lie inside dir_, which keeps the daemons away from the user's
  // own settings, saved state and running session.
  env_ = {{"XDG_RUNTIME_DIR", runtime_.string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()},
          {"XDG_CONFIG_HOME", (dir_ / "config").string()},
          {"XDG_STATE_HOME", (dir_ / "state").string()},
          {"XDG_DATA_HOME", (dir_ / "data").string()},
          {"HOME", (dir_ / "home").string()}};
}

std::expected<std::unique_ptr<PipeWireServer>, std::string> PipeWireServer::start() {
  // make_unique needs a public constructor; the private Key type keeps outside code from naming
  // the argument it takes.
  auto server = std::make_unique<PipeWireServer>(Key{});
  if (server->dir_.empty()) return std::unexpected("no temporary directory");
  // The message is put together while the server still exists: returning destroys it, which stops
  // whatever had started and deletes the logs.
  if (auto failed = server->launch())
    return std::unexpected(*failed + " (scripts/setup installs the packages)\n" + server->logs());
  return server;
}

namespace {

// Whether something accepts connections on the Unix socket at `path`.
bool accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit as well: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 are refused.
  if (text.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  // Connecting proves that something is listening; the mere presence of the socket file would not.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> PipeWireServer::await_ready(const std::string& what,
                                                       const std::function<bool()>& ready) {
  std::optional<std::string> ended;
  const bool up = vl::test::eventually(
      [&] {
        if (ready()) return true;
        // A daemon that ended will never be ready: say so now, with how it ended.
        for (const auto& [name, pid] : daemons_) {
          int st = 0;
          // waitpid gives 0 for a daemon that is still running. When it gives the pid, the daemon
          // has been reaped, so this is the one chance to learn how it ended.
          if (::waitpid(pid, &st, WNOHANG) != pid) continue;
          ended = WIFEXITED(st) ? fmt::format("{} exited with status {}", name, WEXITSTATUS(st))
                                : fmt::format("{} was killed by signal {}", name, WTERMSIG(st));
          // True only ends the polling here; `ended` is checked before `up` below and turns this
          // into a failure.
          return true;
        }
        return false;
      },
      20s, kPoll);
  if (ended) return fmt::format("{}: {}", what, *ended);
  if (!up) return fmt::format("{}: not ready after 20 s", what);
  return std::nullopt;
}

std::optional<std::string> PipeWireServer::launch() {
  const fs::path bus = runtime_ / "bus";
  // The bus prints its address once it listens; a client that comes earlier (wireplumber) is
  // refused and quits.
  if (!start_daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                     "--address=unix:path=" + bus.string()}))
    return "the D-Bus session bus could not be started";
  if (auto failed = await_ready("the D-Bus session bus", [&] {
        return slurp(dir_ / "dbus-daemon.log").find("unix:path=") != std::string::npos &&
               accepts(bus);
      }))
    return failed;
  if (!start_daemon({"pipewire"})) return "pipewire could not be started";
  if (auto failed = await_ready("pipewire", [&] { return accepts(runtime_ / "pipewire-0"); }))
    return failed;
  if (!start_daemon({"wireplumber"}) || !start_daemon({"pipewire-pulse"}))
    return "wireplumber or pipewire-pulse could not be started";
  // pactl talks to pipewire-pulse, so exit status 0 shows that it answers. A hung call gives
  // nullopt, which does not equal 0 and just leads to another try.
  if (auto failed =
          await_ready("wireplumber and pipewire-pulse", [&] { return pactl({"info"}).first == 0; }))
    return failed;
  const std::string sink = std::string("sink_name=") + kSink;
  // The source is made by the null sink module too, hence `sink_name`; the media.class argument
  // below is what makes it a source.
  const std::string source = std::string("sink_name=") + kSource;
  if (pactl({"load-module", "module-null-sink", sink}).first != 0 ||
      pactl({"load-module", "module-null-sink", source, "media.class=Audio/Source/Virtual"})
              .first != 0)
    return "the null sink and source could not be made";
  // WirePlumber takes a default only once it knows the node; ask until it holds.
  if (auto failed = await_ready("the null sink and source as the defaults", [&] {
        pactl({"set-default-sink", kSink});
        pactl({"set-default-source", kSource});
        const std::string info = pactl({"info"}).second;
        // The newline makes the whole name count: a default called vl_speaker2 would not pass for
        // vl_speaker.
        return info.find(std::string("Default Sink: ") + kSink + "\n") != std::string::npos &&
               info.find(std::string("Default Source: ") + kSource + "\n") != std::string::npos;
      }))
    return failed;
  // This process takes over only the runtime directory; HOME and the other entries are for the
  // children. An earlier failure returns before this point, leaving saved_env_ empty and nothing
  // to restore.
  for (const auto& [name, value] : env_) {
    if (name != "XDG_RUNTIME_DIR") continue;
    const char* old = std::getenv(name.c_str());
    // nullopt records that the variable was unset, so the destructor removes it again rather than
    // setting it to an empty string.
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  for (const char* name : kCleared) {
    const char* old = std::getenv(name);
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(name);
  }
  return std::nullopt;
}

bool PipeWireServer::start_daemon(const std::vector<std::string>& argv) {
  // A negative pid means that fork failed. A program that cannot be executed still gets a pid
  // here; its child exits with 127, which await_ready then reports.
  const pid_t pid = spawn(argv, argv[0] + ".log");
  if (pid < 0) return false;
  daemons_.emplace_back(argv[0], pid);
  return true;
}

pid_t PipeWireServer::spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::map<std::string, std::optional<std::string>> changes(env_.begin(), env_.end());
  for (const char* cleared : kCleared) changes.emplace(cleared, std::nullopt);
  // The arguments, environment and log path are prepared before the fork, so the child does not
  // have to allocate them. In a process with several threads, another thread may have held the
  // allocator's lock at the fork.
  ExecImage image(argv, changes);
  const std::string log_path = (dir_ / log).string();
  const pid_t parent = ::getpid();
  const pid_t group = group_;

  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setpgid(0, group > 0 ? group : 0);
    // A test process that dies must not leave its sound server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its death signal will never come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // Appending lets a log name be reused without wiping earlier output; run() removes its file
    // when it wants a fresh one.
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execvpe(image.argv()[0], image.argv(), image.envp());
    ::_exit(127);
  }
  // Also here, so the group exists before the next spawn whichever runs first.
  ::setpgid(pid, group > 0 ? group : pid);
  // The first child leads the group and its pid names it; later children, pactl included, join it.
  if (group_ <= 0) group_ = pid;
  // run() uses the same log name each time, so a name is listed only once.
  if (std::find(log_names_.begin(), log_names_.end(), log) == log_names_.end())
    log_names_.push_back(log);
  return pid;
}

std::pair<std::optional<int>, std::string> PipeWireServer::pactl(
    const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::pair<std::optional<int>, std::string> PipeWireServer::run(
    const std::vector<std::string>& argv) {
  const std::string log = "command.out";
  std::error_code ignored;
  // spawn appends, so the previous command's output has to go first or it would be returned again.
  fs::remove(dir_ / log, ignored);
  const pid_t pid = spawn(argv, log);
  if (pid < 0) return {std::nullopt, "fork failed"};
  int status = 0;
  // A command gets 10 s, then is killed and given 5 s more to be reaped. What it printed until
  // then is still returned, with nullopt in place of a status.
  if (!reap(pid, 10s, &status)) {
    ::kill(pid, SIGKILL);
    reap(pid, 5s);
    return {std::nullopt, slurp(dir_ / log)};
  }
  return {status, slurp(dir_ / log)};
}

std::string PipeWireServer::logs() const {
  std::string out;
  for (const auto& name : log_names_)
    if (name != "command.out") out += "--- " + name + "\n" + slurp(dir_ / name);
  return out;
}

void PipeWireServer::stop() {
  // This also protects the negation below: with group_ at -1, -group_ would be 1 and the signals
  // would be aimed at process 1.
  if (group_ <= 0) return;
  // Reaped as they end: an unreaped child would still count as a member of the group.
  const auto ended = [&] {
    while (::waitpid(-group_, nullptr, WNOHANG) > 0) {
    }
    // Signal 0 delivers nothing and only checks for members; the call fails once the group is
    // empty. Processes that a daemon started count as well, though only our own children can be
    // reaped above.
    return ::kill(-group_, 0) != 0;
  };
  ::kill(-group_, SIGTERM);
  // Whatever did not end by then (a daemon's own children too) is killed.
  if (!vl::test::eventually(ended, 5s, kPoll)) {
    ::kill(-group_, SIGKILL);
    vl::test::eventually(ended, 5s, kPoll);
  }
  // Makes a second stop() return at once, before the old number could name somebody else's group.
  group_ = -1;
}

PipeWireServer::~PipeWireServer() {
  // The daemons go first, since they still use the sockets and logs in the directory removed
  // below.
  stop();
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

}  // namespace vl::audio::test
