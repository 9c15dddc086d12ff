// The period counters of the voice relay and the task that reports them.
#include "vl/server/metrics.hpp"

#include <asio/this_coro.hpp>

#include "vl/runtime/wakeup.hpp"
#include "vl/telemetry/event.hpp"

namespace vl::server {

namespace {

// A timer always fires a little after its time; only a tick this much behind counts as late and
// moves the schedule.
constexpr auto kLateTolerance = std::chrono::milliseconds(5);

void send_heartbeat(const telemetry::TelemetryClient& telemetry) {
  telemetry.send(telemetry::Event::make(telemetry::EventKind::Heartbeat));
}

void report(const telemetry::TelemetryClient& telemetry, const std::vector<VoiceMetric>& metrics) {
  for (const auto& [name, value] : metrics) telemetry.metric(std::string(name), value);
}

// Any change counts as a stop; the new value is not looked at. A vanished sender counts too, since
// nobody could signal a stop after that.
bool stop_fired(const runtime::WatchReceiver<bool>& stop) {
  return stop.has_changed() || stop.sender_gone();
}

}  // namespace

bool VoiceCounts::all_zero() const {
  return packets_received == 0 && packets_forwarded == 0 && bytes_forwarded == 0 && !any_drop();
}

bool VoiceCounts::any_drop() const {
  return drop_short != 0 || drop_unknown_token != 0 || drop_no_channel != 0 ||
         drop_rate_limited != 0 || drop_wrong_source != 0;
}

std::shared_ptr<VoiceStats> VoiceStats::create() {
  return std::make_shared<VoiceStats>();
}

// Each exchange reads and clears one counter in a single step, so a count added meanwhile falls
// into this period or the next and is not lost. The counters are taken one after another, however,
// so a packet may show as received in one period and forwarded in the next.
VoiceCounts VoiceStats::take() {
  VoiceCounts c;
  c.packets_received = packets_received.exchange(0);
  c.packets_forwarded = packets_forwarded.exchange(0);
  c.bytes_forwarded = bytes_forwarded.exchange(0);
  c.drop_short = drop_short.exchange(0);
  c.drop_unknown_token = drop_unknown_token.exchange(0);
  c.drop_no_channel = drop_no_channel.exchange(0);
  c.drop_rate_limited = drop_rate_limited.exchange(0);
  c.drop_wrong_source = drop_wrong_source.exchange(0);
  return c;
}

// A silent period yields no metrics. Once one kind of drop has occurred, all five are listed,
// zeros included.
std::vector<VoiceMetric> period_metrics(const VoiceCounts& c) {
  std::vector<VoiceMetric> out;
  if (c.all_zero()) return out;
  auto f = [](std::uint64_t v) { return static_cast<double>(v); };
  out.emplace_back("voice.packets_received", f(c.packets_received));
  out.emplace_back("voice.packets_forwarded", f(c.packets_forwarded));
  out.emplace_back("voice.bytes_forwarded", f(c.bytes_forwarded));
  if (c.any_drop()) {
    out.emplace_back("voice.drop_short", f(c.drop_short));
    out.emplace_back("voice.drop_unknown_token", f(c.drop_unknown_token));
    out.emplace_back("voice.drop_no_channel", f(c.drop_no_channel));
    out.emplace_back("voice.drop_rate_limited", f(c.drop_rate_limited));
    out.emplace_back("voice.drop_wrong_source", f(c.drop_wrong_source));
  }
  return out;
}

// The last partial period is reduced to the forwarded count, which can be 0 when packets were only
// received or dropped.
std::optional<VoiceMetric> final_metric(const VoiceCounts& c) {
  if (c.all_zero()) return std::nullopt;
  return VoiceMetric{"voice.packets_forwarded", static_cast<double>(c.packets_forwarded)};
}

// Small delays do not add up, because the next tick is counted from due. With a period of 10 s and
// due at 100 s, waking at 100.003 s gives 110 s; waking at 100.2 s is late and gives 110.2 s, so
// missed ticks are not made up in a rush.
MetricsClock::time_point next_tick(MetricsClock::time_point due, MetricsClock::time_point now,
                                   MetricsClock::duration period) {
  if (now > due + kLateTolerance) return now + period;
  return due + period;
}

// Sends the counters and a heartbeat once per period until stopped or cancelled, then sends what
// has gathered since the last report.
asio::awaitable<void> metrics_task(MetricsClock::duration period, std::shared_ptr<VoiceStats> stats,
                                   telemetry::TelemetryClient telemetry,
                                   runtime::WatchReceiver<bool> stop) {
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  runtime::Wakeup wake;
  stop.attach(wake);
  // The first tick is due at once and consumed here, so the first report is one period later.
  auto due = next_tick(MetricsClock::now(), MetricsClock::now(), period);
  for (;;) {
    if (stop_fired(stop)) break;
    co_await wake.wait_until(due);
    // Checked again before the time is, so a stop during the wait ends the loop without a regular
    // report.
    if (stop_fired(stop) || cancel.cancelled() != asio::cancellation_type::none) break;
    if (MetricsClock::now() < due) continue;  // woken early for nothing
    report(telemetry, period_metrics(stats->take()));
    // Goes out even when there were no voice metrics, so a quiet relay still shows that it is
    // running.
    send_heartbeat(telemetry);
    // The clock is read after sending, so a slow report counts towards lateness.
    due = next_tick(due, MetricsClock::now(), period);
  }
  if (auto last = final_metric(stats->take())) report(telemetry, {*last});
}

}  // namespace vl::server
