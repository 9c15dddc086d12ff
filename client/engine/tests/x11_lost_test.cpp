// Losing the X server under the hotkey service and under a connection nobody guarded.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/xvfb.hpp"
#include "vl/engine/hotkey_service.hpp"
#include "vl/engine/signals.hpp"
#include "vl/engine/x11_guard.hpp"
#include "vl/engine/x11_lib.hpp"
#include "vl/testing/files.hpp"
#include "vl/testing/run.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;

std::string lost_text(const testing::Xvfb& server) {
  return "X11: lost the connection to X server \"" + server.display() + "\"";
}

TEST(X11Lost, HotkeyServiceEndsItsThreadAndTheProgramIsToldToShutDown) {
  testing::Xvfb server;
  if (!server.ok()) GTEST_SKIP() << "Xvfb is not available";
  shutdown_requested.store(false);
  auto service = create_x11_hotkey_service();
  ASSERT_TRUE(service) << service.error();
  const HotKey backslash{0, KEY_BACKSLASH};
  ASSERT_TRUE((*service)->register_key(backslash));
  EXPECT_FALSE(x11_connection_lost());

  server.stop();
  // Xlib's exit would end this test here; the process goes on instead.
  EXPECT_TRUE(test::eventually([&] { return x11_connection_lost() == lost_text(server); }));
  EXPECT_TRUE(shutdown_requested.load());
  // The thread has ended: requests fail at once rather than wait for it.
  EXPECT_TRUE(test::eventually([&] { return !(*service)->register_key(backslash); }));
  EXPECT_EQ((*service)->unregister_key(backslash).error(), "hotkey service stopped");
}

// Xlib exits when the handler returns on a display without the returning exit handler (so
// also on every display where libX11 lacks XSetIOErrorExitHandler): the handler ends first.
TEST(X11LostDeathTest, UnguardedConnectionEndsTheProcessWithOneErrorLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const auto pid_file = dir / "lock.pid";
  EXPECT_EXIT(
      {
        testing::Xvfb server;
        const x11::Api* api = x11::api();
        if (!server.ok() || api == nullptr) std::_Exit(3);
        test::write_file(pid_file, std::to_string(::getpid()));
        set_x11_pid_file(pid_file);
        install_x11_error_handler();
        void* display = api->open_display(server.display().c_str());
        if (display == nullptr) std::_Exit(4);
        server.stop();
        api->sync(display, 0);
        std::_Exit(5);  // not reached
      },
      ::testing::ExitedWithCode(1), "Error: X11: lost the connection to X server \":[0-9]+\"\n");
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

}  // namespace
}  // namespace vl::engine
