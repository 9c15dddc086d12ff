/*
 * Rereads the whole log on each call and lets every line carrying both numbers replace the
 * previous result, skipping all other output.
 */
#include "support/fixture_report.hpp"

#include <cstdio>
#include <fstream>

namespace vl::ui::test {

FrameCounts last_frame_counts(const std::string& log_path) {
  std::ifstream f(log_path);
  std::string line;
  FrameCounts n;
  while (std::getline(f, line)) {
    long updated = 0, drawn = 0;
    if (std::sscanf(line.c_str(), "frames %ld drawn %ld", &updated, &drawn) == 2) {
      n = {updated, drawn};
    }
  }
  return n;
}

}  // namespace vl::ui::test
