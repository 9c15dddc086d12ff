// The desktop program hosting its own LAN server on the fixed ports 5050/5051 (CTest runs it under
// the "lan_ports" lock): started and joined from the window, then closed by SIGTERM while
// connected.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/program_home.hpp"
#include "support/xvfb.hpp"
#include "vl/testing/files.hpp"
#include "vl/testing/ports.hpp"

namespace vl::ui::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl::test::can_bind;
using vl::test::slurp;

const std::string kProgram = std::string(VL_BIN_DIR) + "/voice-lumna";

// Points of the connect page in window coordinates (its layout is fixed).
constexpr int kStartX = 340, kStartY = 317;            // "Server starten (LAN-Mode)"
constexpr int kConnectOwnX = 373, kConnectOwnY = 335;  // "Mit lokalem Server verbinden"

TEST(LanProgram, HostJoinAndCloseWhileConnected) {
  if (!xvfb_tools_present()) GTEST_SKIP() << "Xvfb, xdotool or imagemagick missing";
  auto x = Xvfb::start(1000, 700);
  ASSERT_TRUE(x);
  ProgramHome home;
  auto env = x->env();
  env.merge(home.env());
  const std::string log = home.path() + "/program.log";
  const std::string pid_file = home.pid_file();
  ASSERT_TRUE(can_bind(5050));
  Process p = Process::spawn({kProgram}, env, log);
  const std::string win = x->wait_window("voice-lumna");
  ASSERT_FALSE(win.empty()) << slurp(log);

  // A click that arrives before the window's first frames is lost (its press and release fall
  // into one frame), so click again until the server is up.
  bool hosting = false;
  for (int attempt = 0; attempt < 4 && !hosting; ++attempt) {
    x->click(win, kStartX, kStartY);
    hosting = eventually([] { return !can_bind(5050) && !can_bind(5051); }, 3s, kPoll);
  }
  ASSERT_TRUE(hosting) << slurp(log);

  x->click(win, kConnectOwnX, kConnectOwnY);
  ASSERT_TRUE(
      eventually([&] { return slurp(log).find("role=Admin") != std::string::npos; }, 10s, kPoll))
      << slurp(log);
  EXPECT_NE(
      slurp(home.path() + "/config/voice-lumna/config.toml").find("server = \"127.0.0.1:5050\""),
      std::string::npos);

  // The window closes, the server stops first and the engine then ends.
  expect_lan_program_closes(p, log, pid_file);
}

}  // namespace
}  // namespace vl::ui::test
