/*
 * Decides after each loss or failed attempt whether to try again and after what pause, or to give
 * up, counting on across connections that break early.
 */
#include "vl/engine/reconnect_policy.hpp"

#include <utility>

namespace vl::engine {

ReconnectStep ReconnectPolicy::on_lost(std::string_view reason, EngineClock::time_point now) {
  const auto made_by = std::exchange(made_by_, std::nullopt);
  // A connection lost too soon counts as a failure of the attempt that made it: after attempt 3
  // comes attempt 4, limit permitting, and the first reason is kept.
  if (made_by && now - welcome_at_ < kStableConnection) {
    attempt_ = *made_by;
    return failed(reason);
  }
  reason_ = reason;
  attempt_ = 1;
  return {std::nullopt, ReconnectAttempt{1, std::nullopt}};
}

ReconnectStep ReconnectPolicy::on_attempt_failed(std::string_view error) {
  return failed(error);
}

void ReconnectPolicy::on_connected(EngineClock::time_point now) {
  made_by_ = attempt_;
  welcome_at_ = now;
}

ReconnectStep ReconnectPolicy::failed(std::string_view text) {
  const std::uint32_t attempt = attempt_;
  if (attempt >= kReconnectAttempts) {
    return {attempt, ReconnectGiveUp{std::string(text), reason_}};
  }
  attempt_ = attempt + 1;
  return {attempt, ReconnectAttempt{attempt_, reconnect_pause(attempt)}};
}

}  // namespace vl::engine
