/*
 * Records what the engine reports and turns it into lines that a test can compare as a whole.
 * Telemetry runs from the session's client into RecordingSink, whose events reports() formats,
 * while engine_lines() reads captured log records.
 */
#include "support/reports.hpp"

#include <fmt/format.h>

#include "support/session_fixture.hpp"

namespace vl::engine::test {

asio::awaitable<telemetry::SinkResult> RecordingSink::send(std::vector<telemetry::Event> batch) {
  // Appends, so the order holds across batches.
  for (auto& e : batch) events.push_back(std::move(e));
  co_return telemetry::SinkResult{};
}

std::shared_ptr<RecordingSink> record_telemetry(SessionHarness& h, const vl::test::TempDir& dir) {
  auto sink = std::make_shared<RecordingSink>();
  telemetry::TelemetryConfig config;
  config.project = "voice-lumna-client";
  config.queue_path = dir.file("queue.jsonl");
  config.batch_size = 1;
  h.state.telemetry = telemetry::TelemetryClient::with_sink(h.io.get_executor(), config, sink);
  return sink;
}

std::vector<std::string> reports(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events) {
    if (e.kind == telemetry::EventKind::Metric) continue;
    // A missing level gives "-" and a missing message an empty text, so the space after the level
    // is there in either case.
    out.push_back(fmt::format("{}/{} {}", telemetry::name(e.kind),
                              e.level ? telemetry::name(*e.level) : "-", e.message.value_or("")));
  }
  return out;
}

std::vector<std::string> engine_lines(const log::Capture& logs, log::Level least) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    // The target must match exactly, so records of targets below the engine's are left out too.
    if (r.target != "voice_lumna::engine" || r.level < least) continue;
    std::string line = fmt::format("{} {}", log::level_name(r.level), r.message);
    for (const auto& [key, value] : r.fields) line += fmt::format(" {}={}", key, value);
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace vl::engine::test
