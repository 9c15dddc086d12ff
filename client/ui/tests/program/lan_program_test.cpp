// The desktop program hosting its own LAN server on the fixed ports 5050/5051 (CTest runs it under
// the "lan_ports" lock): started and joined from the window, then closed by SIGTERM while connected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/xvfb.hpp"

namespace vl::ui::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = std::string(VL_BIN_DIR) + "/voice-lumna";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool can_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Points of the connect page in window coordinates (its layout is fixed).
constexpr int kStartX = 340, kStartY = 317;         // "Server starten (LAN-Mode)"
constexpr int kConnectOwnX = 373, kConnectOwnY = 335;  // "Mit lokalem Server verbinden"

TEST(LanProgram, HostJoinAndCloseWhileConnected) {
  if (!xvfb_tools_present()) GTEST_SKIP() << "Xvfb, xdotool or imagemagick missing";
  auto x = Xvfb::start(1000, 700);
  ASSERT_TRUE(x);
  TempHome home;
  const std::string alsa = home.path() + "/asound.conf";
  std::ofstream(alsa) << "pcm.!default { type null }\nctl.!default { type hw card 0 }\n";
  auto env = x->env();
  env.merge(home.env());
  env["ALSA_CONFIG_PATH"] = alsa;
  env["NO_COLOR"] = "1";
#ifdef __SANITIZE_ADDRESS__
  // SDL's D-Bus library frees nothing before exit, and the unwinder cannot follow it: leaks are
  // checked by the in-process tests, not in the program run as a whole.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  const std::string log = home.path() + "/program.log";
  const std::string pid_file = home.path() + "/cache/voice-lumna/lock.pid";
  ASSERT_TRUE(can_bind(5050));
  Process p = Process::spawn({kProgram}, env, log);
  const std::string win = x->wait_window("voice-lumna");
  ASSERT_FALSE(win.empty()) << slurp(log);

  // A click that arrives before the window's first frames is lost (its press and release fall
  // into one frame), so click again until the server is up.
  bool hosting = false;
  for (int attempt = 0; attempt < 4 && !hosting; ++attempt) {
    x->click(win, kStartX, kStartY);
    hosting = eventually([] { return !can_bind(5050) && !can_bind(5051); }, 3s);
  }
  ASSERT_TRUE(hosting) << slurp(log);

  x->click(win, kConnectOwnX, kConnectOwnY);
  ASSERT_TRUE(eventually([&] { return slurp(log).find("role=Admin") != std::string::npos; }, 10s))
      << slurp(log);
  EXPECT_NE(slurp(home.path() + "/config/voice-lumna/config.toml").find("server = \"127.0.0.1:5050\""),
            std::string::npos);

  // The window closes, the server stops first and the engine then ends.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0) << slurp(log);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_TRUE(can_bind(5050));
  EXPECT_TRUE(can_bind(5051));
}

}  // namespace
}  // namespace vl::ui::testing
