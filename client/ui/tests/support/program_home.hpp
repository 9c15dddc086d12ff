#pragma once
// A home for the desktop program under test: its own folders and an ALSA configuration whose
// devices take nothing from real hardware.

#include <map>
#include <string>

#include "support/xvfb.hpp"

namespace vl::ui::test {

// SIGTERM to the program while it hosts the LAN server: it exits 0 within 20 s, its pid file is
// gone and both LAN ports can be bound again.
void expect_lan_program_closes(Process& program, const std::string& log,
                               const std::string& pid_file);

class ProgramHome : public TempHome {
 public:
  ProgramHome();
  // TempHome's environment with the ALSA configuration, no colour and, under the address
  // sanitizer, no leak check.
  std::map<std::string, std::string> env() const;
  std::string pid_file() const;

 private:
  std::string alsa_;
};

}  // namespace vl::ui::test
