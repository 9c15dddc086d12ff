// The playback timing rules on an injected clock: the mix tick's slots and their alignment to
// the device, the margin, the slot made up after a stall and the callback's wait.
#include "vl/audio/playback_timing.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "vl/testing/schedule_table.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

TEST(SlotSchedule, ALateTickNeverMovesTheGrid) {
  vl::test::expect_next_due<SlotSchedule>({
      {"on time", 0us, 20000us},
      {"4.9 ms late", 4900us, 20000us},
      {"5.1 ms late: still the next slot", 5100us, 20000us},
      {"9.9 ms late", 9900us, 20000us},
      {"a whole period late: that slot is missed", 10000us, 30000us},
      {"12 ms late", 12000us, 30000us},
      {"25.1 ms late: two slots missed", 25100us, 40000us},
  });
}

TEST(SlotSchedule, KeepsItsPeriodThroughLateTicksAndMovesOnlyWhenTold) {
  const PlaybackClock::time_point t0{};
  SlotSchedule tick(10ms, t0);
  EXPECT_FALSE(tick.ready(t0 + 9999us));
  for (int i = 1; i <= 100; ++i) tick.fire(tick.due() + 7ms);
  EXPECT_EQ(tick.due(), t0 + 1010ms);  // 100 ticks took 100 periods
  tick.move_to(t0 + 1013ms);
  tick.fire(t0 + 1019ms);
  EXPECT_EQ(tick.due(), t0 + 1023ms);
}

// The next slot goes `lead` before the device period start that takes its frame: the first start
// at or after the slot's due time.
TEST(AlignedDue, PutsTheSlotJustBeforeTheDeviceTakesItsFrame) {
  const PlaybackClock::time_point t0{};
  const auto due = t0 + 100ms;
  struct Case {
    const char* label;
    microseconds on_time;                 // a device period start, from t0
    microseconds device_period;           // 0: none
    std::optional<microseconds> aligned;  // from t0
  };
  const std::vector<Case> cases = {
      {"start 3 ms after the slot", 3000us, 10000us, 101000us},
      {"start with the slot: 2 ms earlier", 100000us, 10000us, 98000us},
      {"start 1 ms after", 101000us, 10000us, 99000us},
      {"start 1 ms before: the next one takes the frame", 99000us, 10000us, 107000us},
      {"a start known later than the slot", 1005000us, 10000us, 103000us},
      {"5 ms periods: the first start after the slot", 3000us, 5000us, 101000us},
      {"5 ms periods, start 1 ms after", 1000us, 5000us, 99000us},
      {"20 ms periods take a frame every 10 ms", 3000us, 20000us, 101000us},
      {"1024-sample periods never keep a phase", 3000us, 21333us, std::nullopt},
      {"2 ms periods leave no room for the lead", 1000us, 2000us, std::nullopt},
      {"no period", 3000us, 0us, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto aligned = aligned_due(due, t0 + c.on_time, c.device_period, 10ms, 2ms);
    std::optional<PlaybackClock::time_point> want;
    if (c.aligned) want = t0 + *c.aligned;
    EXPECT_EQ(aligned, want) << c.label;
  }
  // Wherever the device's starts lie, the slot stays between the same two of them, so no device
  // period gets a frame more or less than before.
  for (auto offset = 0us; offset < 10ms; offset += 100us) {
    const auto aligned = aligned_due(due, t0 + offset, 10ms, 10ms, 2ms);
    ASSERT_TRUE(aligned.has_value());
    auto start = t0 + offset;
    while (start < due) start += 10ms;
    EXPECT_LT(*aligned, start) << offset.count();
    EXPECT_GT(*aligned, start - 10ms) << offset.count();
    EXPECT_EQ(start - *aligned, 2ms) << offset.count();
  }
}

TEST(PlaybackMargin, OneFrameFromAnUnderrunUntilAMinuteWithoutAStall) {
  const PlaybackClock::time_point t0{};
  struct Tick {
    std::chrono::milliseconds at;
    microseconds late;
    std::uint64_t underruns;  // the queue's count
    unsigned frames;          // the margin asked for
  };
  struct Case {
    const char* label;
    std::vector<Tick> ticks;
  };
  const std::vector<Case> cases = {
      {"ticks on time keep none", {{10ms, 100us, 3, 0}, {20ms, 1900us, 3, 0}, {70s, 0us, 3, 0}}},
      {"a late tick that met no underrun keeps none", {{1s, 5ms, 3, 0}, {2s, 0us, 3, 0}}},
      {"an underrun keeps one frame for a minute",
       {{5s, 0us, 4, 1}, {64999ms, 0us, 4, 1}, {65s, 0us, 4, 0}, {66s, 0us, 4, 0}}},
      {"a tick later than its lead meanwhile starts the minute again",
       {{1s, 0us, 4, 1}, {50s, 2001us, 4, 1}, {109999ms, 0us, 4, 1}, {110s, 0us, 4, 0}}},
      {"a tick just at its lead does not",
       {{1s, 0us, 4, 1}, {50s, 2000us, 4, 1}, {61s, 0us, 4, 0}}},
      {"each underrun starts the minute again",
       {{1s, 0us, 4, 1}, {50s, 0us, 6, 1}, {109999ms, 0us, 6, 1}, {110s, 0us, 6, 0}}},
      {"an underrun after the margin went keeps it again",
       {{1s, 0us, 4, 1}, {61s, 0us, 4, 0}, {62s, 3ms, 4, 0}, {63s, 0us, 5, 1}}},
  };
  for (const auto& c : cases) {
    PlaybackMargin margin(t0, 3);  // the queue had counted 3 underruns before the watch began
    for (const Tick& t : c.ticks) {
      EXPECT_EQ(margin.on_tick(t0 + t.at, t.late, 2ms, t.underruns), t.frames)
          << c.label << " at " << t.at.count() << " ms";
    }
  }
}

// A tick makes up a slot a stall skipped only while it is surely ahead of the device: within
// half its lead (here 3 ms) of its slot, finding less than the margin and its own frame queued.
TEST(MakesUpSkippedSlot, OnlyATickWithinHalfItsLeadThatFindsTheMarginShort) {
  struct Case {
    const char* label;
    microseconds late;
    std::size_t queued;  // after the tick's own frame
    unsigned margin_frames;
    bool made_up;
  };
  const Case cases[] = {
      {"on time, margin and frame queued", 0us, 960, 1, false},
      {"on time, the margin played in a stall", 0us, 480, 1, true},
      {"1.5 ms late, margin short", 1500us, 480, 1, true},
      {"1.6 ms late: the device may have taken its period", 1600us, 480, 1, false},
      {"2 ms late", 2000us, 480, 1, false},
      {"just at its lead", 3000us, 480, 1, false},
      {"no margin, its frame queued", 0us, 480, 0, false},
      {"no margin, nothing queued", 0us, 0, 0, true},
      {"no margin, nothing queued, 2 ms late", 2000us, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makes_up_skipped_slot(c.late, 3ms, c.queued, c.margin_frames), c.made_up) << c.label;
  }
}

// The callback waits while the producer fed the queue within the last three periods, counted in
// the longer of the device's period and the producer's frame.
TEST(WaitsForProducer, WithinThreePeriodsOfTheLongerOfDeviceAndProducer) {
  struct Case {
    const char* label;
    std::size_t groups;     // the callback's period
    std::size_t last_push;  // the producer's latest push
    std::size_t taken;      // groups taken since it
    bool waits;
  };
  const Case cases[] = {
      {"10 ms device, fed just now", 480, 480, 0, true},
      {"10 ms device, two periods since", 480, 480, 960, true},
      {"10 ms device, three periods since", 480, 480, 1440, false},
      {"5 ms device, three of its periods since a frame", 240, 480, 720, true},
      {"5 ms device, five of its periods since", 240, 480, 1200, true},
      {"5 ms device, six of its periods since", 240, 480, 1440, false},
      {"20 ms device, a frame pushed, two periods since", 960, 480, 1920, true},
      {"20 ms device, three periods since", 960, 480, 2880, false},
      {"never fed", 480, 0, std::numeric_limits<std::size_t>::max(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waits_for_producer(c.groups, c.last_push, c.taken), c.waits) << c.label;
  }
}

}  // namespace
}  // namespace vl::audio
