/*
 * Starts the fixture under its own X server and turns its screen and log into answers a test can
 * wait for. The constructor runs the steps in order: server, environment, process, window. Calls
 * that use the server, such as origin(), shot_when() and keep(), need ok() to be true first, while
 * the log can be read without it.
 */
#include "support/fixture_scene.hpp"

#include <fstream>
#include <sstream>

namespace vl::ui::test {

using namespace std::chrono_literals;

FixtureScene::FixtureScene(const std::string& name) {
  auto x = Xvfb::start();
  if (!x) return;
  x_.emplace(std::move(*x));
  auto env = x_->env();
  env.merge(home_.env());
  log_ = home_.path() + "/fixture.log";
  proc_ = Process::spawn({std::string(VL_BIN_DIR) + "/voice-lumna-ui-fixture", name}, env, log_);
  window_ = x_->wait_window("voice-lumna");
}

std::pair<int, int> FixtureScene::origin() const {
  auto [rc, out] = x_->run("xdotool getwindowgeometry --shell " + window_);
  int x = 0, y = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("X=")) x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
  }
  return {x, y};
}

std::optional<Image> FixtureScene::shot_when(const std::function<bool(const Image&)>& pred) const {
  std::optional<Image> img;
  const bool held = eventually(
      [&] {
        img = screenshot(*x_);
        return img && pred(*img);
      },
      20s, kPoll);
  // After a timeout `img` may still hold the last screenshot that failed `pred`, so it is dropped.
  return held ? img : std::nullopt;
}

std::string FixtureScene::log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FixtureScene::logged(const std::string& line) const {
  return eventually(
      [&] {
        // The newline rejects a line still being written; the check before the match rejects a
        // tail, so "all steps done" does not count as "steps done".
        const std::string want = line + '\n';
        const std::string l = log();
        for (auto at = l.find(want); at != std::string::npos; at = l.find(want, at + 1)) {
          if (at == 0 || l[at - 1] == '\n') return true;
        }
        return false;
      },
      30s, kPoll);
}

void FixtureScene::keep(const std::string& name) const {
  std::filesystem::create_directories(shots());
  window_shot(*x_, window_, (shots() / (name + ".png")).string());
}

std::filesystem::path FixtureScene::shots() {
  return std::filesystem::path(VL_BIN_DIR).parent_path() / "artifacts" / "window";
}

}  // namespace vl::ui::test
