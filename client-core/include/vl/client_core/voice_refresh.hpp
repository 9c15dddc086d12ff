// When the client sends its header-only voice datagram again, so the relay keeps (or learns
// anew) where our voice socket is: after a lost first announcement, and before a NAT mapping of a
// listener who never talks expires. A plain rule over time points; the client's refresh task
// owns the timer.
#pragma once

#include <chrono>
#include <optional>

namespace vl::client_core {

class VoiceRefresh {
 public:
  using Clock = std::chrono::steady_clock;
  // The first refreshes follow the announcement by 1, 2 and 3 s; after them one goes out
  // whenever this long passed without any voice datagram.
  static constexpr auto kStartGap = std::chrono::seconds(1);
  static constexpr int kStartCount = 3;
  static constexpr auto kIdleGap = std::chrono::seconds(15);
  // A start refresh is not needed while voice went out this recently.
  static constexpr auto kRecentVoice = std::chrono::seconds(1);

  // The announcement went out at `announced` (the voice socket was just bound).
  explicit VoiceRefresh(Clock::time_point announced);

  // A voice datagram with a payload went out at `at`.
  void voice_sent(Clock::time_point at);
  // When the next refresh is to be considered.
  Clock::time_point due() const;
  // Called at or after due(): true when a refresh is to go out now (it counts as sent then).
  // Moves the schedule on either way.
  bool take(Clock::time_point now);

 private:
  Clock::time_point announced_;
  int start_done_ = 0;           // start refreshes considered so far
  Clock::time_point last_sent_;  // any voice datagram, refreshes included
  std::optional<Clock::time_point> last_voice_;
};

}  // namespace vl::client_core
