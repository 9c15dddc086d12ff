// A table check for a periodic schedule: how one late tick moves the next due time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>
#include <utility>
#include <vector>

namespace vl::test {

// How late the first tick is observed, and the next due time it leaves (both from t0).
struct LateTick {
  const char* label;
  std::chrono::microseconds late;
  std::chrono::microseconds next;
};

// Fires one tick of a fresh 10 ms schedule at each row's lateness and checks the next due time.
// `Schedule` is built from (period, start) and has due(), ready(now) and fire(now).
template <class Schedule>
void expect_next_due(const std::vector<LateTick>& cases) {
  using namespace std::chrono_literals;
  const std::remove_cvref_t<decltype(std::declval<const Schedule&>().due())> t0{};
  for (const auto& c : cases) {
    Schedule tick(10ms, t0);
    ASSERT_EQ(tick.due(), t0 + 10ms);
    const auto now = t0 + 10ms + c.late;
    ASSERT_TRUE(tick.ready(now));
    tick.fire(now);
    EXPECT_EQ(tick.due(), t0 + c.next) << c.label;
  }
}

}  // namespace vl::test
