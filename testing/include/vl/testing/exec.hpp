// What a child process is started with: its arguments and its environment, built before fork
// (after fork, the child of a process with other threads may only call async-signal-safe
// functions, so nothing may be allocated there).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vl::test {

class ExecImage {
 public:
  // This process's environment with each of `changes` applied: a value replaces or adds the
  // variable, nullopt removes it.
  ExecImage(std::vector<std::string> argv,
            const std::map<std::string, std::optional<std::string>>& changes);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  // Null-terminated, for execve and its kin; valid while this lives.
  char* const* argv() { return args_.data(); }
  char* const* envp() { return env_.data(); }

 private:
  std::vector<std::string> args_text_;
  std::vector<std::string> env_text_;
  std::vector<char*> args_;
  std::vector<char*> env_;
};

}  // namespace vl::test
