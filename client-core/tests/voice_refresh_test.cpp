// The refresh schedule of the header-only voice datagram, run over a simulated clock.
#include "vl/client_core/voice_refresh.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vl::client_core {
namespace {

using ms = std::chrono::milliseconds;
using Clock = VoiceRefresh::Clock;

// The refreshes that go out until `horizon` when voice is sent at `voice` (ascending), all as
// offsets from the announcement. The refresh task wakes exactly at due().
std::vector<ms> refreshes(const std::vector<ms>& voice, ms horizon) {
  const Clock::time_point t0{};
  VoiceRefresh refresh(t0);
  std::vector<ms> out;
  auto next_voice = voice.begin();
  for (;;) {
    const auto due = refresh.due();
    if (next_voice != voice.end() && t0 + *next_voice <= due) {
      refresh.voice_sent(t0 + *next_voice++);
      continue;
    }
    if (due > t0 + horizon) return out;
    if (refresh.take(due)) out.push_back(std::chrono::duration_cast<ms>(due - t0));
  }
}

// Voice every 10 ms from `from` to `to` (exclusive).
std::vector<ms> talking(ms from, ms to) {
  std::vector<ms> out;
  for (ms t = from; t < to; t += ms(10)) out.push_back(t);
  return out;
}

TEST(VoiceRefresh, Schedule) {
  struct Case {
    const char* label;
    std::vector<ms> voice;
    ms horizon;
    std::vector<ms> want;
  };
  const std::vector<Case> cases = {
      {"a listener who never talks",
       {},
       ms(50'000),
       {ms(1000), ms(2000), ms(3000), ms(18'000), ms(33'000), ms(48'000)}},
      {"talking through the start skips those refreshes",
       talking(ms(0), ms(1900)),
       ms(10'000),
       {ms(3000)}},
      {"voice just over a second before a start refresh does not skip it",
       {ms(900)},
       ms(5000),
       {ms(2000), ms(3000)}},
      {"voice less than a second before skips only that one",
       {ms(1500)},
       ms(5000),
       {ms(1000), ms(3000)}},
      {"voice moves the idle refresh to 15 s after it",
       {ms(10'000)},
       ms(40'000),
       {ms(1000), ms(2000), ms(3000), ms(25'000), ms(40'000)}},
      {"steady talking needs no idle refresh",
       talking(ms(3500), ms(60'000)),
       ms(60'000),
       {ms(1000), ms(2000), ms(3000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(refreshes(c.voice, c.horizon), c.want);
  }
}

TEST(VoiceRefresh, ALateWakeUpStillSendsAndCounts) {
  const Clock::time_point t0{};
  VoiceRefresh refresh(t0);
  // The loop was busy: the first start refresh is considered only at 1.7 s.
  EXPECT_EQ(refresh.due(), t0 + ms(1000));
  EXPECT_TRUE(refresh.take(t0 + ms(1700)));
  EXPECT_EQ(refresh.due(), t0 + ms(2000));
  EXPECT_TRUE(refresh.take(t0 + ms(2000)));
  EXPECT_TRUE(refresh.take(t0 + ms(3000)));
  EXPECT_EQ(refresh.due(), t0 + ms(18'000));
  EXPECT_FALSE(refresh.take(t0 + ms(17'999)));  // a wake-up before its time sends nothing
}

}  // namespace
}  // namespace vl::client_core
