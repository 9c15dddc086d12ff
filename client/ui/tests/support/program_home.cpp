#include "support/program_home.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "vl/testing/files.hpp"
#include "vl/testing/ports.hpp"

namespace vl::ui::test {

void expect_lan_program_closes(Process& program, const std::string& log,
                               const std::string& pid_file) {
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0) << vl::test::slurp(log);
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_TRUE(vl::test::can_bind(5050));
  EXPECT_TRUE(vl::test::can_bind(5051));
}

ProgramHome::ProgramHome() : alsa_(path() + "/asound.conf") {
  vl::test::write_file(alsa_, "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
}

std::map<std::string, std::string> ProgramHome::env() const {
  auto e = TempHome::env();
  e.emplace("ALSA_CONFIG_PATH", alsa_);
  e.emplace("NO_COLOR", std::string(1, '1'));
#ifdef __SANITIZE_ADDRESS__
  // SDL's D-Bus library frees nothing before exit, and the unwinder cannot follow it: leaks are
  // checked by the in-process tests, not in the program run as a whole.
  e["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  return e;
}

std::string ProgramHome::pid_file() const {
  return path() + "/cache/voice-lumna/lock.pid";
}

}  // namespace vl::ui::test
