#pragma once
// One scene of the ui fixture program (`voice-lumna-ui-fixture SCENE`) in a real window under its
// own Xvfb: what the window tests drive, photograph and read back from the fixture's log.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "support/fixture_report.hpp"
#include "support/xvfb.hpp"

namespace vl::ui::test {

class FixtureScene {
 public:
  explicit FixtureScene(const std::string& name);
  // False when the X server or the window did not come up.
  bool ok() const { return x_ && !window_.empty(); }
  const Xvfb& x() const { return *x_; }
  const std::string& window() const { return window_; }
  // The window's top-left corner on the screen.
  std::pair<int, int> origin() const;
  // A screenshot once `pred` holds on one (the first frames may not be drawn yet).
  std::optional<Image> shot_when(const std::function<bool(const Image&)>& pred) const;
  // What the fixture printed so far (the commands the interface sent).
  std::string log() const;
  // Waits until the fixture printed `line` as a whole line.
  bool logged(const std::string& line) const;
  // Waits until the fixture has run its steps and drawn their effects.
  bool settled() const { return logged("steps done"); }
  // Keeps a screenshot of the window as build/artifacts/window/{name}.png.
  void keep(const std::string& name) const;
  // The fixture's last report: frames updated and frames painted so far.
  FrameCounts frames() const { return last_frame_counts(log_); }
  // Where the window tests keep their screenshots.
  static std::filesystem::path shots();

 protected:
  const TempHome& home() const { return home_; }

 private:
  TempHome home_;
  std::optional<Xvfb> x_;
  Process proc_;
  std::string log_;
  std::string window_;
};

}  // namespace vl::ui::test
