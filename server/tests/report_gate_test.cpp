#include "vl/server/report_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vl::server {
namespace {

using namespace std::chrono_literals;
using Clock = ReportGate::Clock;

TEST(ReportGate, OneReportPerSecondStandingForEverythingHeld) {
  enum class Op { Record, TakeHeld };
  struct Step {
    std::chrono::milliseconds at;
    Op op;
    std::uint64_t reported;
    std::optional<std::chrono::milliseconds> due_after;  // held_due() afterwards
  };
  const std::vector<Step> steps = {
      {0ms, Op::Record, 1, std::nullopt},  // the first failure is reported at once
      {10ms, Op::Record, 0, 1000ms},       // then held until the second is over
      {20ms, Op::Record, 0, 1000ms},           {999ms, Op::TakeHeld, 0, 1000ms},  // not yet due
      {1000ms, Op::TakeHeld, 2, std::nullopt},  // the held count, as one report
      {1000ms, Op::TakeHeld, 0, std::nullopt},  // taken only once
      {1500ms, Op::Record, 0, 2000ms},          // within the second of that report
      {2600ms, Op::Record, 2, std::nullopt},    // a late event carries the held one with it
      {5000ms, Op::TakeHeld, 0, std::nullopt},  // nothing held, nothing to report
      {5000ms, Op::Record, 1, std::nullopt},    // after a quiet second, at once again
  };
  ReportGate gate(1s);
  const auto t0 = Clock::time_point{} + 1h;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "at " << s.at.count() << " ms");
    const auto now = t0 + s.at;
    const std::uint64_t got = s.op == Op::Record ? gate.record(now) : gate.take_held(now);
    EXPECT_EQ(got, s.reported);
    const auto due = gate.held_due();
    EXPECT_EQ(due.has_value(), s.due_after.has_value());
    if (due && s.due_after) {
      EXPECT_EQ(*due, t0 + *s.due_after);
    }
  }
}

}  // namespace
}  // namespace vl::server
