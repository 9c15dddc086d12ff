/*
 * Runs the pid file code against real processes: a test starts a helper, writes its pid into a
 * file in a temporary directory, acquires, and then looks at the helper's fate, the captured log
 * and the new file content. The parsing and location rules are checked first as plain tables,
 * since acquiring builds on them. Child owns a helper from its start until it has been reaped.
 * Bodies that inspect or raise signals go through in_child, while the other tests acquire in the
 * test process itself and so may leave handlers that a later fork inherits.
 */
#include "vl/engine/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "vl/engine/signals.hpp"
#include "vl/runtime/log.hpp"

// Declared at global scope, because inside the namespace it would name a different variable.
extern char** environ;

namespace vl::engine {
namespace {

using test::TempDir;

constexpr std::string_view kTarget = "voice_lumna::single_instance";
// Compared for equality with the captured message further down, so a rewording of the log line has
// to be made here too.
constexpr std::string_view kDetected = "voice-lumna: previous instance detected, asking it to exit";
constexpr std::string_view kEscalating =
    "previous instance didn't exit on SIGTERM, escalating to SIGKILL";

// A child process reaped by a thread of its own, so a killed child is gone at once (a zombie
// would still answer kill(pid, 0)).
class Child {
 public:
  // A fork of this test program: the same executable, named `name` (null: unchanged).
  static std::unique_ptr<Child> fork_named(const char* name, bool ignore_sigterm = false) {
    // The child writes one byte once its name and its SIGTERM disposition are set, and the parent
    // blocks on that byte. Without this a test could acquire while the helper still has the old
    // name or would still die from SIGTERM.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Changes only the name the kernel reports for the process; the executable stays that of the
      // test program.
      if (name != nullptr) ::prctl(PR_SET_NAME, name);
      // An earlier acquire in this process may have installed the shutdown handler.
      ::signal(SIGTERM, ignore_sigterm ? SIG_IGN : SIG_DFL);
      const char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      // Never returns into the test code, so the child can't go on to run the remaining tests. The
      // loop is there because pause returns after a handled signal.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // With the parent's write end closed, a child that dies before writing yields end of file here
    // and not an endless wait.
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return std::unique_ptr<Child>(new Child(pid));
  }
  // Another program, started with `argv`.
  static std::unique_ptr<Child> spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    // These pointers refer into the strings of `argv`, which is held by value and so outlives the
    // spawn call. The null that follows marks the end of the list.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return nullptr;
    return std::unique_ptr<Child>(new Child(pid));
  }

  ~Child() {
    // A limit of zero only looks at the status. A helper that still runs has to be killed before
    // the join, because the reaper stays in waitpid until the child ends and a forked helper
    // pauses forever.
    if (!exit_status(std::chrono::seconds(0))) ::kill(pid_, SIGKILL);
    reaper_.join();
  }

  pid_t pid() const { return pid_; }
  // The wait status once the child has ended, waiting at most `limit`.
  std::optional<int> exit_status(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting too, so a child that ended earlier is reported at
    // once. On a timeout the result is an empty optional.
    ended_.wait_for(lock, limit, [&] { return status_.has_value(); });
    return status_;
  }
  // False also for a child that exits normally, dies from another signal or is still alive after
  // 10 s. A SIGTERM helper that had to be killed therefore doesn't pass as ended by SIGTERM.
  bool ended_by(int signal) {
    const auto status = exit_status(std::chrono::seconds(10));
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
  }
  bool running() { return !exit_status(std::chrono::milliseconds(0)) && ::kill(pid_, 0) == 0; }

 private:
  explicit Child(pid_t pid) : pid_(pid), reaper_([this] { reap(); }) {}
  void reap() {
    int status = 0;
    // A signal handled on this thread can interrupt waitpid, and giving up then would record a
    // status for a child that still runs.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Locked only after the wait, so exit_status can time out while the child lives.
    std::lock_guard lock(mutex_);
    status_ = status;
    ended_.notify_all();
  }

  pid_t pid_;
  std::mutex mutex_;  // guards status_
  std::condition_variable ended_;
  // Empty until the child has been reaped.
  std::optional<int> status_;
  // Stays the last member: members are built in declaration order, and the thread uses the ones
  // above as soon as it starts.
  std::thread reaper_;
};

std::string own_pid() {
  return std::to_string(::getpid());
}

bool logged(const log::Capture& capture, log::Level level, std::string_view message) {
  return capture.contains(level, kTarget, message);
}

// Runs `body` in a forked child and returns whether it exited with status 0, so that signal
// handlers installed there leave this process alone.
bool in_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the parent. A failed EXPECT in
  // the child wouldn't count in the parent, so bodies report through their return value.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A body killed by a signal counts as false, for example when SIGTERM still has its default
  // action.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The upper edge is that of 32 unsigned bits: 4294967295 parses, and 4294967296 is refused, not
// wrapped to 0. Leading zeros don't mean octal, so "0004711" is 4711.
TEST(PidFileText, ParsesAnUnsignedNumberWithOnePlus) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> number;
  };
  const std::vector<Case> cases = {
      {"4711", 4711u},
      {" 4711\n", 4711u},
      {"+4711", 4711u},
      {"\t+4711 ", 4711u},
      {"0004711", 4711u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"-4711", std::nullopt},
      {"4711x", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"++4711", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"47 11", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_text(c.text), c.number) << '"' << c.text << '"';
}

// kill gives some numbers a wider meaning: 0 addresses the caller's process group and -1 every
// process it may signal. 4294967295 parses as a number but would turn into -1 as a 32-bit pid_t,
// so the range check has to come before the conversion. 2147483647 is the largest pid that passes.
TEST(PidFileText, OnlyPidsAboveOneThatFitAPidTAndAreNotOursMayBeSignalled) {
  const pid_t own = 4711;
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  };
  const std::vector<Case> cases = {
      {"2", 2},
      {"4712", 4712},
      {"2147483647", 2147483647},
      {"0", std::nullopt},
      {"1", std::nullopt},
      {"4711", std::nullopt},
      {"2147483648", std::nullopt},
      {"4294967295", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signallable_pid(c.text, own), c.pid) << c.text;
}

// A relative cache path such as "rel" is passed over in favour of the home directory. no_follow is
// set just in the rows that end in the temporary directory, where other users may create names as
// well.
TEST(PidFileLocation, CacheDirectoryOrTheTemporaryDirectory) {
  struct Case {
    const char* xdg;
    std::optional<std::filesystem::path> home;
    const char* tmpdir;
    std::filesystem::path path;
    bool no_follow;
  };
  const std::vector<Case> cases = {
      {"/c", "/home/ann", "/t", "/c/voice-lumna/lock.pid", false},
      {"rel", "/home/ann", "/t", "/home/ann/.cache/voice-lumna/lock.pid", false},
      {nullptr, "/home/ann", nullptr, "/home/ann/.cache/voice-lumna/lock.pid", false},
      {"/c", std::nullopt, "/t", "/c/voice-lumna/lock.pid", false},
      {nullptr, std::nullopt, "/t", "/t/voice-lumna.pid", true},
      {nullptr, std::nullopt, nullptr, "/tmp/voice-lumna.pid", true},
      {nullptr, std::nullopt, "", "/tmp/voice-lumna.pid", true},
  };
  for (const auto& c : cases) {
    const auto location = pid_file_location_for(c.xdg, c.home, c.tmpdir);
    EXPECT_EQ(location.path, c.path);
    EXPECT_EQ(location.no_follow, c.no_follow);
  }
}

// ---- acquiring against live processes

struct PidCase {
  const char* label;
  // A function, because the helper's pid is known only after it has been started.
  std::function<std::string(pid_t helper)> content;
  bool signalled;
};

// Each row gets a fresh directory and a fresh helper, so a signal sent for one row can't affect
// the next. In the rows that expect no signal, the helper must survive and the file must still be
// taken over.
TEST(SingleInstance, PidFileContentsDecideWhoIsAskedToExit) {
  const auto with = [](const char* before, const char* after) {
    return [=](pid_t pid) { return before + std::to_string(pid) + after; };
  };
  const auto fixed = [](std::string text) { return [=](pid_t) { return text; }; };
  const std::vector<PidCase> cases = {
      {"blank and line end", with(" ", "\n"), true},
      {"plus sign", with("+", ""), true},
      {"minus sign", with("-", ""), false},
      {"trailing letter", with("", "x"), false},
      {"empty", fixed(""), false},
      {"zero", fixed("0"), false},
      {"one", fixed("1"), false},
      {"our own pid", [](pid_t) { return own_pid(); }, false},
      {"beyond pid_t", fixed("2147483648"), false},
      {"minus one as u32", fixed("4294967295"), false},
      {"beyond u32", fixed("4294967296"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const PidFileLocation location{dir / "voice-lumna" / "lock.pid", false};
    // This helper has both the expected name and the expected executable, which leaves the file's
    // text as the only thing that varies between rows.
    auto helper = Child::fork_named("voice-lumna");
    ASSERT_TRUE(helper);
    std::filesystem::create_directories(location.path.parent_path());
    test::write_file(location.path, c.content(helper->pid()));
    log::Capture capture;
    const auto acquired = acquire_single_instance(location);
    ASSERT_TRUE(acquired) << acquired.error();
    EXPECT_EQ(*acquired, location.path);
    // The old content is replaced as a whole, even where it wasn't a usable pid.
    EXPECT_EQ(test::read_file(location.path), own_pid());
    if (c.signalled) {
      EXPECT_TRUE(helper->ended_by(SIGTERM));
      EXPECT_TRUE(logged(capture, log::Level::Info, kDetected));
      // The message alone doesn't tell who was meant, so one record must also carry the helper's
      // pid in its old_pid field.
      bool with_pid = false;
      for (const auto& r : capture.records())
        with_pid |= r.message == kDetected && r.field("old_pid") == std::to_string(helper->pid());
      EXPECT_TRUE(with_pid);
    } else {
      EXPECT_TRUE(helper->running());
      EXPECT_FALSE(logged(capture, log::Level::Info, kDetected));
    }
    EXPECT_FALSE(logged(capture, log::Level::Warn, kEscalating));
  }
}

// Each row fails at least one of the two identity checks, name and executable. A pid file can
// outlive its process and the number can be reused, so a live pid alone must not be enough for a
// signal.
TEST(SingleInstance, OtherProgramsAreLeftAlone) {
  TempDir dir;
  // A copy of another program under this program's name: the name matches, the executable not.
  std::filesystem::copy_file("/bin/sleep", dir / "voice-lumna");
  struct Case {
    const char* label;
    std::function<std::unique_ptr<Child>()> start;
  };
  const std::vector<Case> cases = {
      {"a shell",
       [] {
         // The trailing ":" gives the shell something to do after sleep, so it doesn't replace
         // itself with sleep and the pid stays that of a shell.
         return Child::spawn({"/bin/sh", "-c", "sleep 60; :"});
       }},
      {"another executable named voice-lumna",
       [&] {
         return Child::spawn({(dir / "voice-lumna").string(), "60"});
       }},
      {"this executable under another name", [] { return Child::fork_named(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto helper = c.start();
    ASSERT_TRUE(helper);
    const PidFileLocation location{dir / "lock.pid", false};
    test::write_file(location.path, std::to_string(helper->pid()));
    log::Capture capture;
    ASSERT_TRUE(acquire_single_instance(location));
    EXPECT_TRUE(helper->running());
    EXPECT_FALSE(logged(capture, log::Level::Info, kDetected));
    EXPECT_EQ(test::read_file(location.path), own_pid());
  }
}

TEST(SingleInstance, InstanceThatIgnoresSigtermIsKilled) {
  TempDir dir;
  auto helper = Child::fork_named("voice-lumna", /*ignore_sigterm=*/true);
  ASSERT_TRUE(helper);
  const PidFileLocation location{dir / "lock.pid", false};
  test::write_file(location.path, std::to_string(helper->pid()));
  log::Capture capture;
  // A clock that moves only when the wait sleeps.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  WaitClock clock;
  clock.now = [&] { return now; };
  // Returns at once in real time. Adding `d` is what lets a wait measured by this clock end: 40
  // sleeps of 50 ms make the 2000 ms after which SIGKILL follows.
  clock.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    now += d;
  };
  ASSERT_TRUE(acquire_single_instance(location, clock));
  EXPECT_TRUE(helper->ended_by(SIGKILL));
  // 2 s of looks every 50 ms after SIGTERM, then 150 ms after SIGKILL.
  std::vector<std::chrono::milliseconds> expected(40, std::chrono::milliseconds(50));
  expected.push_back(std::chrono::milliseconds(150));
  EXPECT_EQ(sleeps, expected);
  EXPECT_TRUE(logged(capture, log::Level::Info, kDetected));
  EXPECT_TRUE(logged(capture, log::Level::Warn, kEscalating));
  EXPECT_EQ(test::read_file(location.path), own_pid());
}

// ---- failures, files and handlers

TEST(SingleInstance, FailuresLeaveTheOldInstanceAndTheHandlersAlone) {
  struct Case {
    const char* label;
    std::function<PidFileLocation(const TempDir&)> arrange;
    // The start of the expected error text, which tells the step that failed.
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a file where the directory belongs",
       [](const TempDir& dir) {
         test::write_file(dir / "voice-lumna", "");
         return PidFileLocation{dir / "voice-lumna" / "lock.pid", false};
       },
       "mkdir "},
      {"a directory where the pid file belongs",
       [](const TempDir& dir) {
         std::filesystem::create_directories(dir / "lock.pid");
         return PidFileLocation{dir / "lock.pid", false};
       },
       "write "},
      {"a symbolic link in the temporary directory",
       [](const TempDir& dir) {
         test::write_file(dir / "target", "precious");
         std::filesystem::create_symlink(dir / "target", dir / "voice-lumna.pid");
         return PidFileLocation{dir / "voice-lumna.pid", true};
       },
       "write "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto location = c.arrange(dir);
    // True only if acquiring failed at the expected step and SIGTERM still has its default action,
    // so a handler left behind by a failed acquire fails the row.
    EXPECT_TRUE(in_child([&] {
      ::signal(SIGTERM, SIG_DFL);
      const auto acquired = acquire_single_instance(location);
      struct sigaction term {};
      ::sigaction(SIGTERM, nullptr, &term);
      return !acquired && acquired.error().starts_with(c.error) && term.sa_handler == SIG_DFL;
    }));
  }
  // The link's target is never written through.
  TempDir dir;
  // The rows above look at the error and the handler only; this repeats the link case to read the
  // target afterwards.
  test::write_file(dir / "target", "precious");
  std::filesystem::create_symlink(dir / "target", dir / "voice-lumna.pid");
  EXPECT_FALSE(acquire_single_instance(PidFileLocation{dir / "voice-lumna.pid", true}));
  EXPECT_EQ(test::read_file(dir / "target"), "precious");
}

TEST(SingleInstance, WhileHeldSigtermAndSigintOnlyRequestShutdown) {
  TempDir dir;
  EXPECT_TRUE(in_child([&] {
    ::signal(SIGTERM, SIG_DFL);
    if (!acquire_single_instance(PidFileLocation{dir / "lock.pid", false})) return false;
    for (const int signal : {SIGTERM, SIGINT}) {
      struct sigaction action {};
      ::sigaction(signal, nullptr, &action);
      // SA_RESTART matters because system calls interrupted by the handler are then resumed where
      // the system allows it, not failed with EINTR.
      if (action.sa_handler != on_shutdown_signal || (action.sa_flags & SA_RESTART) == 0)
        return false;
    }
    if (shutdown_requested.load()) return false;
    ::raise(SIGTERM);
    if (!shutdown_requested.load()) return false;
    ::raise(SIGINT);
    if (!shutdown_requested.load()) return false;  // still running, flag still set

    // With a wake pipe, every signal also leaves a byte there, and errno is left as it was.
    int fds[2];
    // Non-blocking, so the read at the end returns at once even if no byte was written.
    if (::pipe2(fds, O_NONBLOCK) != 0) return false;
    set_shutdown_wake_fd(fds[1]);
    // A value outside the system's error numbers, so any errno set inside the handler would show.
    errno = EAGAIN + 1000;
    ::raise(SIGTERM);
    ::raise(SIGINT);
    if (errno != EAGAIN + 1000) return false;
    // With the descriptor taken away, the third signal must leave no byte. The buffer holds 4, so
    // a third byte would be read and make the count differ from 2.
    set_shutdown_wake_fd(-1);
    ::raise(SIGTERM);
    char bytes[4];
    return ::read(fds[0], bytes, sizeof bytes) == 2;
  }));
}

TEST(SingleInstance, NewDirectoriesAndThePidFileArePrivate) {
  // A umask of 0 takes no bits away, so the modes below must come from the code under test and not
  // from the environment.
  test::ScopedUmask open_umask(0);
  TempDir dir;
  const PidFileLocation location{dir / "cache" / "voice-lumna" / "lock.pid", false};
  ASSERT_TRUE(acquire_single_instance(location));
  EXPECT_EQ(test::mode_of(dir / "cache"), 0700);
  EXPECT_EQ(test::mode_of(dir / "cache" / "voice-lumna"), 0700);
  EXPECT_EQ(test::mode_of(location.path), 0600);
}

TEST(SingleInstance, ReleaseRemovesTheFileOnlyWhileItHoldsOurPid) {
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nullopt: no file
    bool removed;
  };
  const std::vector<Case> cases = {
      {"our pid", own_pid(), true},
      {"our pid with a plus and blanks", " +" + own_pid() + "\n", true},
      {"a newer instance's pid", std::to_string(::getpid() + 1), false},
      {"not a number", "pid", false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto path = dir / "lock.pid";
    if (c.content) test::write_file(path, *c.content);
    release_single_instance(path);
    // A file remains only if there was one and it wasn't ours: pid + 1 stays, our own pid goes,
    // and with no file at all the release must simply do nothing.
    EXPECT_EQ(std::filesystem::exists(path), c.content && !c.removed);
  }
  TempDir dir;
  // The round trip: what acquire writes must be a text that release recognises as ours.
  const PidFileLocation location{dir / "lock.pid", false};
  ASSERT_TRUE(acquire_single_instance(location));
  release_single_instance(location.path);
  EXPECT_FALSE(std::filesystem::exists(location.path));
}

TEST(SingleInstance, LivenessAndSignals) {
  auto helper = Child::fork_named(nullptr);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(process_alive(helper->pid()));
  EXPECT_TRUE(process_alive(1));  // another user's process counts as alive (EPERM) or is ours
  ASSERT_TRUE(send_signal(helper->pid(), SIGKILL));
  EXPECT_TRUE(helper->ended_by(SIGKILL));
  // Holds because ended_by returns true only after the reaper has collected the child.
  EXPECT_FALSE(process_alive(helper->pid()));
  const auto failed = send_signal(helper->pid(), SIGTERM);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_such_process);
}

}  // namespace
}  // namespace vl::engine
