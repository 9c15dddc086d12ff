// The periodic tick schedule, on an injected clock.
#include "vl/engine/schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// How late the first tick is observed, and the next due time it leaves (both from t0).
struct LateTick {
  const char* label;
  microseconds late;
  microseconds next;
};

// Fires one tick of a fresh 10 ms schedule at each row's lateness and checks the next due time.
void expect_next_due(const std::vector<LateTick>& cases) {
  const SteadyClock::time_point t0{};
  for (const auto& c : cases) {
    TickSchedule tick(10ms, t0);
    ASSERT_EQ(tick.due(), t0 + 10ms);
    const auto now = t0 + 10ms + c.late;
    ASSERT_TRUE(tick.ready(now));
    tick.fire(now);
    EXPECT_EQ(tick.due(), t0 + c.next) << c.label;
  }
}

TEST(TickSchedule, KeepsItsScheduleUnlessMoreThanFiveMillisecondsLate) {
  expect_next_due({
      {"on time", 0us, 20000us},
      {"4.9 ms late", 4900us, 20000us},
      {"exactly 5 ms late", 5000us, 20000us},
      {"5.1 ms late", 5100us, 25100us},
      {"a whole period late", 12000us, 32000us},
  });
}

TEST(TickSchedule, SmallDelaysDoNotStretchThePeriod) {
  const SteadyClock::time_point t0{};
  TickSchedule tick(10ms, t0);
  EXPECT_FALSE(tick.ready(t0 + 9999us));
  for (int i = 1; i <= 100; ++i) tick.fire(tick.due() + 3ms);
  EXPECT_EQ(tick.due(), t0 + 1010ms);  // 100 ticks took 100 periods
}

}  // namespace
}  // namespace vl::engine
