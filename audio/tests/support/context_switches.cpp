/*
 * Scans a thread's /proc status line by line; matching only at the line start keeps
 * nonvoluntary_ctxt_switches from being mistaken for the field.
 */
#include "support/context_switches.hpp"

#include <fstream>
#include <string>

namespace vl::audio::test {

long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  constexpr std::string_view kField = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(kField)) return std::stol(line.substr(kField.size()));
  return -1;
}

}  // namespace vl::audio::test
