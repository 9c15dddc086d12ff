// The periodic tick schedule, on an injected clock.
#include "vl/engine/schedule.hpp"

#include <gtest/gtest.h>

#include "vl/testing/schedule_table.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;

TEST(TickSchedule, KeepsItsScheduleUnlessMoreThanFiveMillisecondsLate) {
  // Up to and including 5 ms late, the next due time stays at 20000 us. Beyond that the lateness
  // is added in full: 5100 us late gives 25100 us.
  vl::test::expect_next_due<TickSchedule>({
      {"on time", 0us, 20000us},
      {"4.9 ms late", 4900us, 20000us},
      {"exactly 5 ms late", 5000us, 20000us},
      {"5.1 ms late", 5100us, 25100us},
      {"a whole period late", 12000us, 32000us},
  });
}

TEST(TickSchedule, SmallDelaysDoNotStretchThePeriod) {
  const EngineClock::time_point t0{};
  TickSchedule tick(10ms, t0);
  EXPECT_FALSE(tick.ready(t0 + 9999us));
  // 3 ms late is within the limit, so each due time follows the last by 10 ms; counted from the
  // late ticks, the end would be 1310 ms.
  for (int i = 1; i <= 100; ++i) tick.fire(tick.due() + 3ms);
  EXPECT_EQ(tick.due(), t0 + 1010ms);  // 100 ticks took 100 periods
}

}  // namespace
}  // namespace vl::engine
