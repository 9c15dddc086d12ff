#pragma once
// The window tests' X server (vl/testing/xvfb.hpp) with what they add: screenshots read as
// pixels, checked by colour at known places, and a temporary home for the program.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vl/testing/run.hpp"
#include "vl/testing/temp_dir.hpp"
#include "vl/testing/xvfb.hpp"

namespace vl::ui::test {

using vl::test::Process;
using vl::test::Xvfb;
using vl::test::xvfb_tools_present;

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

// The whole screen of `x` (imagemagick's import).
std::optional<Image> screenshot(const Xvfb& x);
// A screenshot of one window alone, in its own coordinates, kept as the PNG file `path`.
std::optional<Image> window_shot(const Xvfb& x, const std::string& window, const std::string& path);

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

}  // namespace vl::ui::test
