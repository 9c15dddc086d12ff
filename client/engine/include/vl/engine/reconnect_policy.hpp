#pragma once
// The reconnect rule as plain code over values, with the time passed in: five attempts, the
// pauses between them, the brake on connections that do not last, and the give-up. The session
// tells it what happened and carries out its answers (the logs, events, pauses and connects).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vl/engine/clock.hpp"

namespace vl::engine {

inline constexpr std::uint32_t kReconnectAttempts = 5;
inline constexpr std::chrono::milliseconds kFirstReconnectPause{500};
inline constexpr std::chrono::milliseconds kMaxReconnectPause{5000};
// A connection made by a reconnect that ends sooner after its Welcome was no success of it.
inline constexpr std::chrono::seconds kStableConnection{10};

// The pause after failed attempt `attempt` (1-based): 0.5 s, doubled each time, at most 5 s.
constexpr std::chrono::milliseconds reconnect_pause(std::uint32_t attempt) {
  auto pause = kFirstReconnectPause;
  for (std::uint32_t i = 1; i < attempt && pause < kMaxReconnectPause; ++i) {
    pause = std::min(pause * 2, kMaxReconnectPause);
  }
  return pause;
}

// Make attempt `number`, after `pause` (none before the first attempt of a reconnect).
struct ReconnectAttempt {
  std::uint32_t number = 1;
  std::optional<std::chrono::milliseconds> pause;
  friend bool operator==(const ReconnectAttempt&, const ReconnectAttempt&) = default;
};

// No attempt is left: ConnectionLost carries `connection_lost` (the last failure's text), and
// the session ends with `reason`, the loss that started the reconnect.
struct ReconnectGiveUp {
  std::string connection_lost;
  std::string reason;
  friend bool operator==(const ReconnectGiveUp&, const ReconnectGiveUp&) = default;
};

// One answer of the rule: what to report, then what to do.
struct ReconnectStep {
  // The attempt to report as failed, with the failure's text; none when a loss starts a new
  // reconnect, which is reported as that loss.
  std::optional<std::uint32_t> failed;
  std::variant<ReconnectAttempt, ReconnectGiveUp> next;
  friend bool operator==(const ReconnectStep&, const ReconnectStep&) = default;
};

// One per session. Its first connection was made by no reconnect, so an early loss of it is
// not braked.
class ReconnectPolicy {
 public:
  // The connection is found lost at `now`. A connection made by a reconnect that ends within
  // kStableConnection of its Welcome is a failed attempt of that reconnect, with `reason` as
  // its failure's text, and the count goes on from that attempt; any other loss starts a new
  // reconnect at attempt 1.
  ReconnectStep on_lost(std::string_view reason, EngineClock::time_point now);
  // The attempt in progress failed with `error`: the next one after its pause, or the give-up
  // after attempt kReconnectAttempts.
  ReconnectStep on_attempt_failed(std::string_view error);
  // The attempt in progress connected; its Welcome came at `now`.
  void on_connected(EngineClock::time_point now);

 private:
  ReconnectStep failed(std::string_view text);

  std::uint32_t attempt_ = 0;             // the attempt in progress, or the last one made
  std::optional<std::uint32_t> made_by_;  // the attempt that made the current connection
  EngineClock::time_point welcome_at_{};  // that connection's Welcome
  std::string reason_;                    // the loss that started the reconnect
};

}  // namespace vl::engine
