#pragma once
// A real X server per test: `Xvfb -displayfd` picks a free display and writes its number to a
// pipe, so test binaries running in parallel never share one. Programs under test are started
// with their own environment and driven with xdotool.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::test {

// Whether Xvfb, xdotool and import are installed (tests skip when not).
bool xvfb_tools_present();

// `s` as one word of a shell command.
std::string shell_quote(const std::string& s);

class Process {
 public:
  // Starts `argv` with `env` added to (and overriding) the current environment; a key "-NAME"
  // with an empty value removes NAME. Output goes to `log_path` (standard output and error
  // together) when given.
  static Process spawn(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env,
                       const std::string& log_path = {});
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();  // kills a process still running

  pid_t pid() const { return pid_; }
  bool running();
  // Exit status when it ended within `timeout` (128 + signal for a killed process).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);

 private:
  friend class Xvfb;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class Xvfb {
 public:
  // The server with one screen of the size given; nothing when Xvfb cannot be started.
  static std::optional<Xvfb> start(int width = 800, int height = 600);
  Xvfb(Xvfb&&) = default;
  Xvfb& operator=(Xvfb&&) = default;

  const std::string& display() const { return display_; }
  // The environment a program under test needs: DISPLAY, LP_NUM_THREADS and no Wayland.
  std::map<std::string, std::string> env() const;
  // Points this process's DISPLAY at the server, for code under test that opens the default one.
  void use_in_this_process() const;

  // Runs a command on this display; returns its exit status and standard output.
  std::pair<int, std::string> run(const std::string& shell_command) const;
  // Waits until a window of this name is mapped; its id, or empty.
  std::string wait_window(const std::string& name,
                          std::chrono::seconds timeout = std::chrono::seconds(20)) const;
  // Holds a key (keydown, a short wait, keyup) so a frame sees it down.
  void hold_key(const std::string& window, const std::string& key) const;
  void click(const std::string& window, int x, int y, int button = 1) const;
  // Ends the server at once, as a crashed or closed X session does.
  void kill();

 private:
  Xvfb() = default;
  Process server_;
  std::string display_;
};

}  // namespace vl::test
