#pragma once
// What the ui fixture program (`voice-lumna-ui-fixture`) reports in its log once a second.

#include <string>

namespace vl::ui::test {

// Frames updated and frames painted so far; -1 each before the first report.
struct FrameCounts {
  long updated = -1;
  long drawn = -1;
  friend bool operator==(const FrameCounts&, const FrameCounts&) = default;
};

// The last "frames N drawn M" line of the fixture's log at `log_path`.
FrameCounts last_frame_counts(const std::string& log_path);

}  // namespace vl::ui::test
