// Losing the X server under the hotkey service and under a connection nobody guarded.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "vl/engine/hotkey_service.hpp"
#include "vl/engine/signals.hpp"
#include "vl/engine/x11_guard.hpp"
#include "vl/engine/x11_lib.hpp"
#include "vl/testing/files.hpp"
#include "vl/testing/run.hpp"
#include "vl/testing/temp_dir.hpp"
#include "vl/testing/xvfb.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;

std::string lost_text(const vl::test::Xvfb& server) {
  return "X11: lost the connection to X server \"" + server.display() + "\"";
}

TEST(X11Lost, HotkeyServiceEndsItsThreadAndTheProgramIsToldToShutDown) {
  auto server = vl::test::Xvfb::start(640, 480);
  if (!server) GTEST_SKIP() << "Xvfb is not available";
  server->use_in_this_process();
  shutdown_requested.store(false);
  auto service = create_x11_hotkey_service();
  ASSERT_TRUE(service) << service.error();
  const HotKey backslash{0, KEY_BACKSLASH};
  ASSERT_TRUE((*service)->register_key(backslash));
  EXPECT_FALSE(x11_connection_lost());

  server->kill();
  // Xlib's exit would end this test here; the process goes on instead.
  EXPECT_TRUE(test::eventually([&] { return x11_connection_lost() == lost_text(*server); }));
  EXPECT_TRUE(shutdown_requested.load());
  // The thread has ended: requests fail at once rather than wait for it.
  EXPECT_TRUE(test::eventually([&] { return !(*service)->register_key(backslash); }));
  EXPECT_EQ((*service)->unregister_key(backslash).error(), "hotkey service stopped");
}

// Xlib exits when the handler returns on a display without the returning exit handler (so
// also on every display where libX11 lacks XSetIOErrorExitHandler): the handler ends first.
TEST(X11LostDeathTest, UnguardedConnectionEndsTheProcessWithOneErrorLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is this binary started again and runs this body anew: it takes the parent's pid
  // file place from the environment instead of making a directory of its own.
  constexpr const char* kPidFileVar = "VL_TEST_X11_LOST_PID_FILE";
  std::optional<test::TempDir> dir;
  std::filesystem::path pid_file;
  if (const char* inherited = std::getenv(kPidFileVar)) {
    pid_file = inherited;
  } else {
    dir.emplace("vl-x11-lost");
    pid_file = *dir / "lock.pid";
    ::setenv(kPidFileVar, pid_file.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        auto server = vl::test::Xvfb::start(640, 480);
        const x11::Api* api = x11::api();
        if (!server || api == nullptr) std::_Exit(3);
        server->use_in_this_process();
        test::write_file(pid_file, std::to_string(::getpid()));
        if (!std::filesystem::exists(pid_file)) std::_Exit(6);
        set_x11_pid_file(pid_file);
        install_x11_error_handler();
        void* display = api->open_display(server->display().c_str());
        if (display == nullptr) std::_Exit(4);
        server->kill();
        api->sync(display, 0);
        std::_Exit(5);  // not reached
      },
      ::testing::ExitedWithCode(1), "Error: X11: lost the connection to X server \":[0-9]+\"\n");
  ::unsetenv(kPidFileVar);
  // The child wrote it (else it would have ended with another status) and removed it.
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

}  // namespace
}  // namespace vl::engine
