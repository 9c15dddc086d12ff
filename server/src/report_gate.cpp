/*
 * Thins out repeated reports: an event that comes before the next report is due is counted, and
 * the report that follows carries the count.
 */
#include "vl/server/report_gate.hpp"

namespace vl::server {

std::uint64_t ReportGate::record(Clock::time_point now) {
  if (!due(now)) {
    ++held_;
    return 0;
  }
  // Two held events and this one give 3.
  const std::uint64_t n = held_ + 1;
  held_ = 0;
  last_ = now;
  return n;
}

std::uint64_t ReportGate::take_held(Clock::time_point now) {
  if (held_ == 0 || !due(now)) return 0;
  const std::uint64_t n = held_;
  held_ = 0;
  last_ = now;
  return n;
}

std::optional<ReportGate::Clock::time_point> ReportGate::held_due() const {
  if (held_ == 0 || !last_) return std::nullopt;
  return *last_ + period_;
}

}  // namespace vl::server
