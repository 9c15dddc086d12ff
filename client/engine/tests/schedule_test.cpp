// The tick schedule and the reconnect pauses, on an injected clock.
#include "vl/engine/schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

TEST(TickSchedule, KeepsItsScheduleUnlessMoreThanFiveMillisecondsLate) {
  const SteadyClock::time_point t0{};
  struct Case {
    const char* label;
    microseconds late;  // how late the first tick is observed
    microseconds next;  // next due time, from t0
  };
  const std::vector<Case> cases = {
      {"on time", 0us, 20000us},
      {"4.9 ms late", 4900us, 20000us},
      {"exactly 5 ms late", 5000us, 20000us},
      {"5.1 ms late", 5100us, 25100us},
      {"a whole period late", 12000us, 32000us},
  };
  for (const auto& c : cases) {
    TickSchedule tick(10ms, t0);
    ASSERT_EQ(tick.due(), t0 + 10ms);
    const auto now = t0 + 10ms + c.late;
    ASSERT_TRUE(tick.ready(now));
    tick.fire(now);
    EXPECT_EQ(tick.due(), t0 + c.next) << c.label;
  }
}

TEST(TickSchedule, SmallDelaysDoNotStretchThePeriod) {
  const SteadyClock::time_point t0{};
  TickSchedule tick(10ms, t0);
  EXPECT_FALSE(tick.ready(t0 + 9999us));
  for (int i = 1; i <= 100; ++i) tick.fire(tick.due() + 3ms);
  EXPECT_EQ(tick.due(), t0 + 1010ms);  // 100 ticks took 100 periods
}

TEST(ReconnectPause, DoublesFromHalfASecondUpToFive) {
  const std::vector<std::chrono::milliseconds> expected = {500ms,  1000ms, 2000ms,
                                                           4000ms, 5000ms, 5000ms};
  for (std::uint32_t a = 1; a <= expected.size(); ++a) {
    EXPECT_EQ(reconnect_pause(a), expected[a - 1]) << a;
  }
}

}  // namespace
}  // namespace vl::engine
