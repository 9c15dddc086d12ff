// The program's end in a child process: the exit status, the pid file, the output that must
// reach its files, and static destructors that must not run while the engine thread lives.
#include "vl/engine/program_end.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "vl/engine/hotkey_service.hpp"
#include "vl/engine/x11_guard.hpp"
#include "vl/engine/x11_lib.hpp"
#include "vl/runtime/log.hpp"
#include "vl/testing/files.hpp"
#include "vl/testing/run.hpp"
#include "vl/testing/temp_dir.hpp"
#include "vl/testing/xvfb.hpp"

namespace vl::engine {
namespace {

// A static object: its destructor runs when the process exits through exit() (as returning from
// main does) and writes one byte to the pipe; _Exit skips it.
class ExitProbe {
 public:
  explicit ExitProbe(int fd) : fd_(fd) {}
  ~ExitProbe() {
    const char byte = 'd';
    (void)!::write(fd_, &byte, 1);
  }
  ExitProbe(const ExitProbe&) = delete;
  ExitProbe& operator=(const ExitProbe&) = delete;

 private:
  int fd_;
};

// The child's status when it cannot lose an X server in order (no Xvfb, or a libX11 that would
// exit on the loss itself).
constexpr int kNoXServer = 77;

// Gives the child an X server, a hotkey service on it and then loses the server, so the loss is
// met by the hotkey's connection and the window (not run here) has nothing to report. Returns
// the server's display name once the loss has been recorded.
std::string lose_x_server() {
  auto server = vl::test::Xvfb::start(640, 480);
  const x11::Api* api = x11::api();
  if (!server || api == nullptr || api->set_io_error_exit_handler == nullptr)
    std::_Exit(kNoXServer);
  server->use_in_this_process();
  install_x11_error_handler();
  auto service = create_x11_hotkey_service();
  if (!service) std::_Exit(kNoXServer);
  server->kill();
  if (!vl::test::eventually([] { return x11_connection_lost().has_value(); })) std::_Exit(91);
  return server->display();
}

// What the child left behind.
struct Ended {
  int status = -1;  // exit status, -1 when it did not exit normally
  bool destructors_ran = false;
  std::string out, err;  // its standard output and error
  bool pid_file_left = true;
  std::string display;  // of the X server it lost
};

// Runs main's last step in a child: its standard output and error go to files, it holds the pid
// file, it has logged a line and left text in stdio's buffer. The engine thread ends on its first
// command (Shutdown) or never. With `lose_x`, its X server went away before the end. The child
// leaves as main does: through exit() with the status.
Ended end_in_child(bool engine_finishes, std::optional<std::string> window_failure,
                   bool lose_x = false) {
  const vl::test::TempDir dir("vl-program-end");
  const auto pid_file = dir / "lock.pid";
  const auto out_file = dir / "out.txt";
  const auto err_file = dir / "err.txt";
  const auto display_file = dir / "display.txt";
  int probe[2];
  EXPECT_EQ(::pipe(probe), 0);
  std::fflush(stdout);  // nothing of the test's own output goes to the child's file
  std::fflush(stderr);
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::close(probe[0]);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0)
      std::_Exit(90);
    static ExitProbe exit_probe(probe[1]);
    if (lose_x) vl::test::write_file(display_file, lose_x_server());
    vl::test::write_file(pid_file, std::to_string(::getpid()));
    auto [tx, rx] = runtime::make_channel<EngineCommand>();
    EngineThread engine;
    engine.thread =
        std::thread([engine_finishes, rx = std::move(rx), done = engine.finished]() mutable {
          if (engine_finishes) {
            auto command = rx.recv_for(std::chrono::seconds(20));
            if (command && std::holds_alternative<cmd::Shutdown>(*command)) done->set();
            return;
          }
          for (;;) ::pause();
        });
    log::write(log::Level::Info, "voice_lumna", "the last line before the end");
    std::fputs("text still in stdio's buffer", stdout);
    // A finishing engine is given 20 s, so a loaded machine cannot make the wait give up on it;
    // a stuck one is given up on at once.
    const auto limit =
        engine_finishes ? std::chrono::milliseconds(20'000) : std::chrono::milliseconds(1);
    const int status = end_program(tx, engine, pid_file, std::move(window_failure), limit);
    std::exit(status);
  }
  ::close(probe[1]);
  Ended ended;
  int wait_status = 0;
  EXPECT_EQ(::waitpid(child, &wait_status, 0), child);
  if (WIFEXITED(wait_status)) ended.status = WEXITSTATUS(wait_status);
  char byte = 0;
  ended.destructors_ran = ::read(probe[0], &byte, 1) == 1;
  ::close(probe[0]);
  ended.out = vl::test::slurp(out_file);
  ended.err = vl::test::slurp(err_file);
  ended.pid_file_left = std::filesystem::exists(pid_file);
  ended.display = vl::test::slurp(display_file);
  return ended;
}

TEST(ProgramEnd, StatusLockOutputAndStaticDestructors) {
  struct Case {
    const char* label;
    bool engine_finishes;
    std::optional<std::string> window_failure;
    int status;
    std::string err;
    bool destructors_ran;  // only a joined engine lets main return
  };
  const Case cases[] = {
      {"engine joined, window closed", true, std::nullopt, 0, "", true},
      {"engine joined, window failed", true, "SDL2: No available video device", 1,
       "Error: SDL2: No available video device\n", true},
      {"engine left running, window closed", false, std::nullopt, 0, "", false},
      {"engine left running, window failed", false, "SDL2: No available video device", 1,
       "Error: SDL2: No available video device\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Ended ended = end_in_child(c.engine_finishes, c.window_failure);
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.err, c.err);
    EXPECT_EQ(ended.destructors_ran, c.destructors_ran);
    EXPECT_FALSE(ended.pid_file_left);
    EXPECT_NE(ended.out.find("voice_lumna: the last line before the end"), std::string::npos)
        << ended.out;
    EXPECT_NE(ended.out.find("text still in stdio's buffer"), std::string::npos) << ended.out;
  }
}

// A lost X server fails the run even when the window closed as asked (the hotkey's connection
// met the loss and only set the shutdown flag), and its text wins over the window's own.
TEST(ProgramEnd, LostXServerFailsTheRun) {
  struct Case {
    const char* label;
    bool engine_finishes;
    std::optional<std::string> window_failure;
    bool destructors_ran;
  };
  const Case cases[] = {
      {"window closed, engine joined", true, std::nullopt, true},
      {"window failed too, engine left running", false, "SDL2: No available video device", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Ended ended = end_in_child(c.engine_finishes, c.window_failure, true);
    if (ended.status == kNoXServer) GTEST_SKIP() << "no Xvfb, or a libX11 without exit handlers";
    EXPECT_EQ(ended.status, 1);
    ASSERT_FALSE(ended.display.empty());
    EXPECT_EQ(ended.err, "Error: X11: lost the connection to X server \"" + ended.display + "\"\n");
    EXPECT_EQ(ended.destructors_ran, c.destructors_ran);
    EXPECT_FALSE(ended.pid_file_left);
    EXPECT_NE(ended.out.find("text still in stdio's buffer"), std::string::npos) << ended.out;
  }
}

}  // namespace
}  // namespace vl::engine
