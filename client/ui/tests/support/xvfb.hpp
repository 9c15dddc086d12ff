#pragma once
// A real X server per test: `Xvfb -displayfd` picks a free display, so tests run in parallel.
// Programs are started with their own environment, driven with xdotool and looked at through
// screenshots (imagemagick), checked by colour at known pixels.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vl/testing/run.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::ui::testing {

// Whether Xvfb, xdotool and import are installed (tests skip when not).
bool xvfb_tools_present();

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const;
  // Whether any pixel of the rectangle is within `tolerance` of `c` in every channel.
  bool contains(Rgb c, int x, int y, int w, int h, int tolerance = 6) const;
  // Number of pixels of the rectangle near `c`.
  int count(Rgb c, int x, int y, int w, int h, int tolerance = 6) const;
};

class Process {
 public:
  // Starts `argv` with `env` added to (and overriding) the current environment; output goes to
  // `log_path` (standard output and error together) when given.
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
  static std::optional<Xvfb> start(int width = 800, int height = 600);
  Xvfb(Xvfb&&) = default;
  Xvfb& operator=(Xvfb&&) = default;

  const std::string& display() const { return display_; }
  // The environment a program under test needs: DISPLAY, LP_NUM_THREADS and no Wayland.
  std::map<std::string, std::string> env() const;

  // Runs a command on this display; returns its exit status and standard output.
  std::pair<int, std::string> run(const std::string& shell_command) const;
  // Waits until a window of this name is mapped; its id, or empty.
  std::string wait_window(const std::string& name,
                          std::chrono::seconds timeout = std::chrono::seconds(20)) const;
  std::optional<Image> screenshot() const;
  // A screenshot of one window alone, in its own coordinates, kept as the PNG file `path`.
  std::optional<Image> window_shot(const std::string& window, const std::string& path) const;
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

// A fresh temporary directory (removed by the destructor) with HOME and XDG folders in it.
class TempHome {
 public:
  TempHome();
  const std::string& path() const { return path_; }
  std::map<std::string, std::string> env() const;

 private:
  vl::test::TempDir dir_{"vl-home"};
  std::string path_ = dir_.path().string();
};

// How often the window tests poll with the shared `eventually`: their predicates start
// processes and read whole logs.
using vl::test::eventually;
inline constexpr std::chrono::milliseconds kPoll{50};

}  // namespace vl::ui::testing
