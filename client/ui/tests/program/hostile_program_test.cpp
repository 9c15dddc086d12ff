// The desktop program under Xvfb against voice-lumna-hostile: a server whose every connection ends
// right after Welcome costs six connections, then the window shows the failure notice; SIGTERM
// then ends the program in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/program_home.hpp"
#include "support/xvfb.hpp"
#include "vl/testing/files.hpp"

namespace vl::ui::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl::test::slurp;

const std::string kProgram = std::string(VL_BIN_DIR) + "/voice-lumna";
const std::string kHostile = std::string(VL_BIN_DIR) + "/voice-lumna-hostile";
const fs::path kShots = fs::path(VL_BIN_DIR).parent_path() / "artifacts" / "hostile";

constexpr int kConnectX = 340, kConnectY = 208;  // "connect" on the connect page (680 x 520)
constexpr Rgb kNoticeRed{229, 107, 107};         // an error notice's message

bool has(const std::string& path, const std::string& text) {
  return slurp(path).find(text) != std::string::npos;
}

// The connection count of the hostile server's summary line, or -1.
long connections(const std::string& log) {
  const std::string s = slurp(log);
  const auto at = s.find("summary mode=close-after-welcome connections=");
  if (at == std::string::npos) return -1;
  return std::stol(
      s.substr(at + std::string("summary mode=close-after-welcome connections=").size()));
}

TEST(HostileProgram, AServerThatClosesAfterWelcomeEndsInTheFailureNotice) {
  if (!xvfb_tools_present()) GTEST_SKIP() << "Xvfb, xdotool or imagemagick missing";
  auto x = Xvfb::start(1000, 700);
  ASSERT_TRUE(x);
  ProgramHome home;
  const std::string hostile_log = home.path() + "/hostile.log";
  Process hostile =
      Process::spawn({kHostile, "close-after-welcome", "--seconds", "120"}, {}, hostile_log);
  ASSERT_TRUE(eventually([&] { return has(hostile_log, "ready control=127.0.0.1:"); }, 10s, kPoll));
  const std::string ready = slurp(hostile_log);
  const auto from = ready.find("control=") + 8;
  const std::string address = ready.substr(from, ready.find(' ', from) - from);
  fs::create_directories(home.path() + "/config/voice-lumna");
  vl::test::write_file(home.path() + "/config/voice-lumna/config.toml",
                       "server = \"" + address + "\"\nname = \"Ann\"\n");

  auto env = x->env();
  env.merge(home.env());
  const std::string log = home.path() + "/program.log";
  Process p = Process::spawn({kProgram}, env, log);
  const std::string win = x->wait_window("voice-lumna");
  ASSERT_FALSE(win.empty()) << slurp(log);
  // A click before the window's first frames is lost: click until the first connection is made.
  bool connected = false;
  for (int attempt = 0; attempt < 4 && !connected; ++attempt) {
    x->click(win, kConnectX, kConnectY);
    connected = eventually([&] { return has(log, "entering reconnect"); }, 3s, kPoll);
  }
  ASSERT_TRUE(connected) << slurp(log);

  // Five failed reconnects with their pauses (0.5 + 1 + 2 + 4 s), then the end and its notice
  // (its details, "Reconnect fehlgeschlagen nach Verbindungsabbruch: control stream closed", are
  // in the screenshot).
  EXPECT_TRUE(eventually(
      [&] {
        return has(log,
                   "session ended with error err=Verbindungsfehler: Die Verbindung ist "
                   "fehlgeschlagen.");
      },
      40s, kPoll))
      << slurp(log);
  fs::create_directories(kShots);
  EXPECT_TRUE(eventually(
      [&] {
        auto shot = window_shot(*x, win, (kShots / "failed.png").string());
        return shot && shot->count(kNoticeRed, 110, 158, 496, 60, 12) > 20;
      },
      10s, kPoll));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0) << slurp(log);
  hostile.signal(SIGTERM);
  ASSERT_TRUE(hostile.wait(10s));
  EXPECT_EQ(connections(hostile_log), 6) << slurp(hostile_log);
}

}  // namespace
}  // namespace vl::ui::test
