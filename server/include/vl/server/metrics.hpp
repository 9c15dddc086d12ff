// The voice counters the relay adds to and the task that reports them once per period.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vl/runtime/watch.hpp"
#include "vl/telemetry/client.hpp"

namespace vl::server {

// The counts taken for one period, in the order of VoiceStats' counters.
struct VoiceCounts {
  std::uint64_t packets_received = 0;
  std::uint64_t packets_forwarded = 0;
  std::uint64_t bytes_forwarded = 0;
  std::uint64_t drop_short = 0;
  std::uint64_t drop_unknown_token = 0;
  std::uint64_t drop_no_channel = 0;
  std::uint64_t drop_rate_limited = 0;
  std::uint64_t drop_wrong_source = 0;

  bool all_zero() const;
  bool any_drop() const;
  friend bool operator==(const VoiceCounts&, const VoiceCounts&) = default;
};

// Eight counters shared by exactly the voice relay (which adds) and the metrics task (which takes
// and resets); atomic, no lock.
struct VoiceStats {
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> packets_forwarded{0};
  std::atomic<std::uint64_t> bytes_forwarded{0};
  std::atomic<std::uint64_t> drop_short{0};
  std::atomic<std::uint64_t> drop_unknown_token{0};
  std::atomic<std::uint64_t> drop_no_channel{0};
  std::atomic<std::uint64_t> drop_rate_limited{0};
  std::atomic<std::uint64_t> drop_wrong_source{0};

  // A shared handle to eight zero counters.
  static std::shared_ptr<VoiceStats> create();

  // Exchanges each counter with zero, one after the other in declaration order (separate
  // exchanges, not one snapshot).
  VoiceCounts take();
};

// One metric of a report: its name and the period's count as a float.
using VoiceMetric = std::pair<std::string_view, double>;

// The metrics one period's counts give, in send order: none when all are zero; else received,
// forwarded and bytes, then the five drops (short, unknown token, no channel, rate limited, wrong
// source) only when one of them is non-zero.
std::vector<VoiceMetric> period_metrics(const VoiceCounts& counts);
// The report at the stop: "voice.packets_forwarded" when any counter is non-zero.
std::optional<VoiceMetric> final_metric(const VoiceCounts& counts);

using MetricsClock = std::chrono::steady_clock;

// When the tick after one due at `due` and handled at `now` falls: one period after `due`, or
// one period after `now` when the tick was late (missed ticks are delayed, never made up).
MetricsClock::time_point next_tick(MetricsClock::time_point due, MetricsClock::time_point now,
                                   MetricsClock::duration period);

// Reports the counters every `period` (the first report one period after the start) with a
// heartbeat after each; on the stop signal (a change or its sender gone) sends the final
// report and ends.
asio::awaitable<void> metrics_task(MetricsClock::duration period, std::shared_ptr<VoiceStats> stats,
                                   telemetry::TelemetryClient telemetry,
                                   runtime::WatchReceiver<bool> stop);

}  // namespace vl::server
