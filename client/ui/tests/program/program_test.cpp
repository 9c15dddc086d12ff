// The desktop program as a process: start-up without a display, SIGTERM to a running window,
// and a second start that ends the first.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "support/program_home.hpp"
#include "support/xvfb.hpp"
#include "vl/testing/files.hpp"

namespace vl::ui::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl::test::slurp;

const std::string kProgram = std::string(VL_BIN_DIR) + "/voice-lumna";

// The window runs once its title is drawn.
bool title_drawn(Xvfb& x) {
  auto img = screenshot(x);
  return img && img->count(Rgb{235, 235, 235}, 0, 0, img->width, img->height, 40) > 20;
}

TEST(Program, WithoutADisplayExitsWithOneErrorLineAndRemovesThePidFile) {
  ProgramHome home;
  auto env = home.env();
  env["-DISPLAY"] = "";
  env["-WAYLAND_DISPLAY"] = "";
  env["-SDL_VIDEODRIVER"] = "";
  const std::string err = home.path() + "/err.log";
  Process p = Process::spawn({"sh", "-c", "exec \"$0\" 2>\"$1\"", kProgram, err}, env,
                             home.path() + "/out.log");
  EXPECT_EQ(p.wait(15s), 1);
  const std::string e = slurp(err);
  EXPECT_TRUE(e.starts_with("Error: SDL2: ")) << e;
  EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
  EXPECT_FALSE(fs::exists(home.pid_file()));
}

// A lock it cannot take is reported, and the program runs on without it.
TEST(Program, WithoutTheLockItSaysSoAndRunsOn) {
  ProgramHome home;
  // A file stands where the lock's directory would go.
  const fs::path lock_dir = fs::path(home.pid_file()).parent_path();
  fs::create_directories(lock_dir.parent_path());
  vl::test::write_file(lock_dir, "");
  auto env = home.env();
  env["-DISPLAY"] = "";
  env["-WAYLAND_DISPLAY"] = "";
  env["-SDL_VIDEODRIVER"] = "";
  const std::string err = home.path() + "/err.log";
  const std::string out = home.path() + "/out.log";
  Process p = Process::spawn({"sh", "-c", "exec \"$0\" 2>\"$1\"", kProgram, err}, env, out);
  EXPECT_EQ(p.wait(15s), 1);
  const std::string o = slurp(out);
  EXPECT_NE(
      o.find(" WARN voice_lumna: single-instance lock unavailable — running without it err=mkdir " +
             lock_dir.string()),
      std::string::npos)
      << o;
  // It ran on to the window, which has no display here.
  EXPECT_TRUE(slurp(err).starts_with("Error: SDL2: ")) << slurp(err);
  EXPECT_TRUE(fs::is_regular_file(lock_dir));
}

class RunningProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_tools_present()) GTEST_SKIP() << "Xvfb, xdotool or imagemagick missing";
    auto x = Xvfb::start();
    ASSERT_TRUE(x);
    x_.emplace(std::move(*x));
  }
  Process start(const std::string& log) {
    auto env = x_->env();
    env.merge(home_.env());
    return Process::spawn({kProgram}, env, log);
  }
  ProgramHome home_;
  std::optional<Xvfb> x_;
};

TEST_F(RunningProgram, SigtermClosesTheWindowInOrder) {
  const std::string log = home_.path() + "/first.log";
  Process p = start(log);
  ASSERT_FALSE(x_->wait_window("voice-lumna").empty()) << slurp(log);
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.pid_file()); }, 5s, kPoll));
  // The engine runs on a thread of its own, named by the first 15 bytes of its name.
  std::vector<std::string> threads;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/task")) {
    threads.push_back(slurp(task.path() / "comm"));
  }
  EXPECT_NE(std::find(threads.begin(), threads.end(), "voice-lumna-eng\n"), threads.end());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0) << slurp(log);
  EXPECT_FALSE(fs::exists(home_.pid_file()));
}

// With the global hotkey on, the hotkey's own X connection meets the loss too, on its thread.
TEST_F(RunningProgram, LosingTheXServerEndsInOrderWithOneErrorLine) {
  for (const bool hotkey : {false, true}) {
    SCOPED_TRACE(hotkey ? "global hotkey on" : "global hotkey off");
    if (!x_) x_ = Xvfb::start();
    ASSERT_TRUE(x_);
    fs::create_directories(home_.path() + "/config/voice-lumna");
    vl::test::write_file(home_.path() + "/config/voice-lumna/config.toml",
                         hotkey ? "global_hotkey_enabled = true\n" : "");
    const std::string out = home_.path() + "/out.log";
    const std::string err = home_.path() + "/err.log";
    auto env = x_->env();
    env.merge(home_.env());
    Process p = Process::spawn({"sh", "-c", "exec \"$0\" 2>\"$1\"", kProgram, err}, env, out);
    ASSERT_FALSE(x_->wait_window("voice-lumna").empty()) << slurp(out) << slurp(err);
    ASSERT_TRUE(eventually([&] { return fs::exists(home_.pid_file()); }, 5s, kPoll));
    // The loss must meet a running window: Mesa's GLX crashes when the server goes away while
    // the window's GL context is still being made. The title is drawn once it runs.
    ASSERT_TRUE(eventually([&] { return title_drawn(*x_); }, 20s, kPoll));
    x_->kill();
    EXPECT_EQ(p.wait(15s), 1) << slurp(out) << slurp(err);
    // The guard may also report X errors the GL library makes up for the dead connection.
    const std::string e = slurp(err);
    const std::string line =
        "Error: X11: lost the connection to X server \"" + x_->display() + "\"\n";
    EXPECT_TRUE(e.ends_with(line)) << e;
    std::size_t error_lines = 0;
    for (std::size_t at = 0; (at = e.find("Error: ", at)) != std::string::npos; ++at)
      error_lines += at == 0 || e[at - 1] == '\n';
    EXPECT_EQ(error_lines, 1u) << e;
    EXPECT_FALSE(fs::exists(home_.pid_file()));
    x_.reset();
  }
}

TEST_F(RunningProgram, ASecondStartEndsTheFirst) {
  const std::string log1 = home_.path() + "/first.log";
  Process first = start(log1);
  ASSERT_FALSE(x_->wait_window("voice-lumna").empty()) << slurp(log1);
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.pid_file()); }, 5s, kPoll));
  // The 2 s it is given are for closing a running window: on a loaded machine one still
  // building its first frame needs longer than that. The title is drawn once it runs.
  ASSERT_TRUE(eventually([&] { return title_drawn(*x_); }, 20s, kPoll));
  const std::string log2 = home_.path() + "/second.log";
  Process second = start(log2);
  // The first closes its window on SIGTERM and exits normally, without SIGKILL.
  EXPECT_EQ(first.wait(10s), 0) << slurp(log1);
  EXPECT_TRUE(eventually(
      [&] { return slurp(log2).find("previous instance detected") != std::string::npos; }, 5s,
      kPoll))
      << slurp(log2);
  EXPECT_EQ(slurp(log2).find("escalating to SIGKILL"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return slurp(home_.pid_file()) == std::to_string(second.pid()); },
                         5s, kPoll));
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(10s), 0) << slurp(log2);
}

}  // namespace
}  // namespace vl::ui::test
