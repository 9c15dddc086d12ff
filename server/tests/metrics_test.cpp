// The voice counters and their once-a-period reports.
#include "vl/server/metrics.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "support/relay_support.hpp"
#include "vl/runtime/run.hpp"

namespace vl::server {
namespace {

using namespace std::chrono_literals;
using telemetry::Event;
using telemetry::EventKind;

// Each counter gets a different value, so two swapped fields would show up in the comparison. The
// second take must be all zero, because a count left behind would be reported again in the next
// period.
TEST(VoiceStats, TakeReturnsEachCounterAndResetsIt) {
  auto stats = VoiceStats::create();
  EXPECT_TRUE(stats->take().all_zero());
  stats->packets_received += 1;
  stats->packets_forwarded += 2;
  stats->bytes_forwarded += 3;
  stats->drop_short += 4;
  stats->drop_unknown_token += 5;
  stats->drop_no_channel += 6;
  stats->drop_rate_limited += 7;
  stats->drop_wrong_source += 8;
  EXPECT_EQ(stats->take(), (VoiceCounts{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(stats->take().all_zero());
}

// All-zero counts give no metrics. Other counts give the three traffic metrics, and one nonzero
// drop counter adds all five drop metrics, zeros included. The final report is the forwarded count
// alone, even when it is 0, and is absent only when every counter is zero.
TEST(PeriodMetrics, GroupsFollowTheCounts) {
  using M = std::vector<VoiceMetric>;
  struct Case {
    const char* name;
    VoiceCounts counts;
    M want;
    std::optional<VoiceMetric> final_report;
  };
  // The counts are positional: received, forwarded, bytes, then drops for short, unknown token, no
  // channel, rate limited and wrong source. Rows with six values leave the last two at zero. In
  // the last row, 2^53 is the point up to which a double holds every integer exactly.
  const Case cases[] = {
      {"no traffic", {}, {}, std::nullopt},
      {"traffic without drops",
       {10, 20, 160, 0, 0, 0},
       {{"voice.packets_received", 10},
        {"voice.packets_forwarded", 20},
        {"voice.bytes_forwarded", 160}},
       VoiceMetric{"voice.packets_forwarded", 20}},
      {"three short datagrams",
       {3, 0, 0, 3, 0, 0},
       {{"voice.packets_received", 3},
        {"voice.packets_forwarded", 0},
        {"voice.bytes_forwarded", 0},
        {"voice.drop_short", 3},
        {"voice.drop_unknown_token", 0},
        {"voice.drop_no_channel", 0},
        {"voice.drop_rate_limited", 0},
        {"voice.drop_wrong_source", 0}},
       VoiceMetric{"voice.packets_forwarded", 0}},
      {"only a drop counter",
       {0, 0, 0, 0, 0, 1},
       {{"voice.packets_received", 0},
        {"voice.packets_forwarded", 0},
        {"voice.bytes_forwarded", 0},
        {"voice.drop_short", 0},
        {"voice.drop_unknown_token", 0},
        {"voice.drop_no_channel", 1},
        {"voice.drop_rate_limited", 0},
        {"voice.drop_wrong_source", 0}},
       VoiceMetric{"voice.packets_forwarded", 0}},
      {"only the rate-limited counter",
       {0, 0, 0, 0, 0, 0, 4, 0},
       {{"voice.packets_received", 0},
        {"voice.packets_forwarded", 0},
        {"voice.bytes_forwarded", 0},
        {"voice.drop_short", 0},
        {"voice.drop_unknown_token", 0},
        {"voice.drop_no_channel", 0},
        {"voice.drop_rate_limited", 4},
        {"voice.drop_wrong_source", 0}},
       VoiceMetric{"voice.packets_forwarded", 0}},
      {"only the wrong-source counter",
       {0, 0, 0, 0, 0, 0, 0, 2},
       {{"voice.packets_received", 0},
        {"voice.packets_forwarded", 0},
        {"voice.bytes_forwarded", 0},
        {"voice.drop_short", 0},
        {"voice.drop_unknown_token", 0},
        {"voice.drop_no_channel", 0},
        {"voice.drop_rate_limited", 0},
        {"voice.drop_wrong_source", 2}},
       VoiceMetric{"voice.packets_forwarded", 0}},
      {"large counts stay exact up to 2^53",
       {1ull << 53, 0, 0, 0, 0, 0},
       {{"voice.packets_received", 9007199254740992.0},
        {"voice.packets_forwarded", 0},
        {"voice.bytes_forwarded", 0}},
       VoiceMetric{"voice.packets_forwarded", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(period_metrics(c.counts), c.want);
    EXPECT_EQ(final_metric(c.counts), c.final_report);
  }
}

// The arguments are the time the tick was due, the time it was handled, and the period. A small
// delay is ignored so that the schedule doesn't drift, while a larger one restarts it from the
// handling time. With a period of 1 s, 1 ms late still gives t0 + 1 s, but 2500 ms late gives t0 +
// 3.5 s and not the next whole second.
TEST(NextTick, LateTicksAreDelayedNotMadeUp) {
  using T = MetricsClock::time_point;
  const T t0{std::chrono::seconds(100)};
  const auto p = std::chrono::seconds(1);
  struct Case {
    const char* name;
    MetricsClock::duration handled_after_due;
    T want;
  };
  const Case cases[] = {
      {"on time", 0ms, t0 + p},
      {"a hair late keeps the schedule", 1ms, t0 + p},
      {"late by 2.5 periods", 2500ms, t0 + 2500ms + p},
      {"late by 300 ms", 300ms, t0 + 300ms + p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_tick(t0, t0 + c.handled_after_due, p), c.want);
  }
}

// The task on a loop of the test thread with a short period; events reach the recording sink.
class MetricsTaskTest : public ::testing::Test {
 protected:
  // Runs the task; `during` adds to the counters after first_wait_ (on the loop), then
  // `after` passes, the task is stopped and telemetry is flushed.
  std::vector<Event> run(MetricsClock::duration after,
                         const std::function<void(VoiceStats&)>& during, bool drop_sender = false) {
    // The client is bound to whatever sink_ holds at this moment, so a test that wants a fresh
    // record must replace sink_ before it calls run().
    auto telemetry = test::recording_client(io_.get_executor(), sink_, dir_);
    auto [stop_tx, stop_rx] = runtime::make_watch(false);
    // A coroutine lambda reads its captures from the closure object, not from its own frame, so
    // the closure is kept in a local that outlives the run. It is mutable because the sender is
    // used up inside.
    auto body = [&, stop_tx = std::move(stop_tx),
                 stop_rx = std::move(stop_rx)]() mutable -> asio::awaitable<void> {
      // The completion handler holds its own reference to the flag and sets it whether the task
      // returned or threw, so the wait loop below ends in both cases.
      auto ended = std::make_shared<bool>(false);
      asio::co_spawn(io_, metrics_task(period_, stats_, telemetry, std::move(stop_rx)),
                     [ended](std::exception_ptr) { *ended = true; });
      asio::steady_timer timer(io_);
      timer.expires_after(first_wait_);
      co_await timer.async_wait(asio::use_awaitable);
      // This runs on the loop's own thread, so the task can't take the counters halfway through
      // the change.
      during(*stats_);
      timer.expires_after(after);
      co_await timer.async_wait(asio::use_awaitable);
      // The task has to end in both cases: when it is told to stop, and when the sender disappears
      // without sending anything.
      if (drop_sender) {
        stop_tx = {};
      } else {
        stop_tx.send(true);
      }
      // Shutdown must wait for the task, whose last act may be to send the final report; flushing
      // earlier could lose it. Each 1 ms wait gives the loop back to the task, which shares this
      // thread.
      while (!*ended) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_await telemetry.shutdown();
    };
    EXPECT_TRUE(runtime::run_to_completion(io_, body()));
    return sink_->events();
  }

  // The first wait is half a period, so the counts are added before the first tick. With 3 *
  // period_ after that, a run lasts about 20 + 120 = 140 ms, and ticks fall due at about 40, 80
  // and 120 ms.
  MetricsClock::duration period_ = std::chrono::milliseconds(40);
  MetricsClock::duration first_wait_ = std::chrono::milliseconds(20);
  asio::io_context io_;
  test::TempDir dir_;
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  // Shared by all runs of one test, so counts that one run leaves behind would show up in the
  // next.
  std::shared_ptr<VoiceStats> stats_ = VoiceStats::create();
};

// Turns an event into one line of text that can be compared. The value is printed as JSON, where a
// floating-point 3 appears as 3.0, which is why the expected strings end that way.
std::string describe(const Event& e) {
  if (e.kind == EventKind::Heartbeat) return "heartbeat";
  std::string out = std::string(telemetry::name(e.kind)) + " " + e.message.value_or("");
  if (auto it = e.data.find("value"); it != e.data.end()) out += "=" + it->second.dump();
  return out;
}

std::vector<std::string> describe_all(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

TEST_F(MetricsTaskTest, IdleServerSendsOnlyHeartbeats) {
  const auto events = run(3 * period_, [](VoiceStats&) {});
  // Without this check the loop below would pass on an empty list, even if the task had sent
  // nothing at all.
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, EventKind::Heartbeat);
    EXPECT_FALSE(e.level);
    EXPECT_FALSE(e.message);
    EXPECT_TRUE(e.data.empty());
    EXPECT_TRUE(e.tags.empty());
    EXPECT_EQ(e.source, "relay-test");
  }
}

TEST_F(MetricsTaskTest, FirstReportCarriesThePeriodsCountsThenHeartbeats) {
  const auto events = describe_all(run(3 * period_, [](VoiceStats& s) {
    s.packets_received += 3;
    s.drop_short += 3;
  }));
  // One nonzero drop counter brings in all eight metrics, and the heartbeat of the same tick
  // follows them. How many heartbeats come later depends on timing, so only these nine events are
  // compared exactly.
  const std::vector<std::string> first = {"metric voice.packets_received=3.0",
                                          "metric voice.packets_forwarded=0.0",
                                          "metric voice.bytes_forwarded=0.0",
                                          "metric voice.drop_short=3.0",
                                          "metric voice.drop_unknown_token=0.0",
                                          "metric voice.drop_no_channel=0.0",
                                          "metric voice.drop_rate_limited=0.0",
                                          "metric voice.drop_wrong_source=0.0",
                                          "heartbeat"};
  // Must stop the test on failure, since the range below would otherwise run past the end of the
  // events.
  ASSERT_GE(events.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(),
                                     events.begin() + static_cast<std::ptrdiff_t>(first.size())),
            first);
  // Counts were reset: every later period is idle.
  for (std::size_t i = first.size(); i < events.size(); ++i) EXPECT_EQ(events[i], "heartbeat");
}

TEST_F(MetricsTaskTest, StopSendsOnlyTheForwardedCountOfWhatIsLeft) {
  struct Case {
    const char* name;
    VoiceCounts left;
    bool drop_sender;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"5 received, none forwarded",
       {5, 0, 0, 0, 0, 0},
       false,
       {"metric voice.packets_forwarded=0.0"}},
      {"forwarded, sender gone", {1, 4, 32, 0, 0, 0}, true, {"metric voice.packets_forwarded=4.0"}},
      {"only drops", {0, 0, 0, 0, 2, 0}, false, {"metric voice.packets_forwarded=0.0"}},
      {"only rate-limited drops",
       {0, 0, 0, 0, 0, 0, 6, 0},
       false,
       {"metric voice.packets_forwarded=0.0"}},
      {"only wrong-source drops",
       {0, 0, 0, 0, 0, 0, 0, 3},
       false,
       {"metric voice.packets_forwarded=0.0"}},
      {"all zero", {}, false, {}},
  };
  // No tick falls before the stop: only the final report, never a heartbeat.
  period_ = std::chrono::hours(1);
  // With the first tick an hour away, the counts can't miss their period, so no wait is needed.
  first_wait_ = 0ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each row keeps the events of earlier rows out of the comparison.
    sink_ = std::make_shared<test::RecordingSink>();
    const auto events = describe_all(run(
        0ms,
        [&](VoiceStats& s) {
          // The rows leave drop_short and drop_no_channel at zero, so those two are not added
          // here; a row that sets one of them needs its own line.
          s.packets_received += c.left.packets_received;
          s.packets_forwarded += c.left.packets_forwarded;
          s.bytes_forwarded += c.left.bytes_forwarded;
          s.drop_unknown_token += c.left.drop_unknown_token;
          s.drop_rate_limited += c.left.drop_rate_limited;
          s.drop_wrong_source += c.left.drop_wrong_source;
        },
        c.drop_sender));
    EXPECT_EQ(events, c.events);
    // The final report must also empty the counters, even though it sends only one of them. The
    // next row relies on this, because it adds to the same counters.
    EXPECT_TRUE(stats_->take().all_zero());
  }
}

// A loop kept busy for several periods: the missed ticks give one late report and one
// heartbeat, and the schedule moves to one period after it (no burst of catch-up ticks).
TEST_F(MetricsTaskTest, ALateTickReportsOnceAndMovesTheSchedule) {
  // The blocking sleep lasts from about 10 to 1510 ms, past the ticks due at 300, 600, 900, 1200
  // and 1500 ms. The first is handled at about 1510 ms and the next moves to about 1810 ms. The
  // stop comes at about 1610 ms, before that, so exactly one tick is seen.
  period_ = 300ms;
  first_wait_ = 10ms;
  const auto events = describe_all(run(100ms, [this](VoiceStats& s) {
    s.packets_received += 2;
    s.packets_forwarded += 1;
    s.bytes_forwarded += 8;
    // The counts are added before the sleep, so the late tick takes them all.
    std::this_thread::sleep_for(5 * period_);  // the loop is busy: five ticks are missed
  }));
  // A second heartbeat here would mean a catch-up tick. The stop adds no event, because the late
  // tick has already emptied the counters.
  EXPECT_EQ(events, (std::vector<std::string>{"metric voice.packets_received=2.0",
                                              "metric voice.packets_forwarded=1.0",
                                              "metric voice.bytes_forwarded=8.0", "heartbeat"}));
}

}  // namespace
}  // namespace vl::server
