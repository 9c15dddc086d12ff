// What the engine reports, as texts a test compares: its log lines and its telemetry events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vl/runtime/log.hpp"
#include "vl/telemetry/client.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::engine::test {

class SessionHarness;

// Every event a reporter hands on, in order; with a batch size of 1, as each is reported.
struct RecordingSink final : telemetry::Sink {
  std::vector<telemetry::Event> events;
  asio::awaitable<telemetry::SinkResult> send(std::vector<telemetry::Event> batch) override;
};

// Gives the harness's session a reporter that hands each event to the returned sink at once; its
// queue file lies in `dir`.
std::shared_ptr<RecordingSink> record_telemetry(SessionHarness& h, const vl::test::TempDir& dir);

// "kind/level message" ("-" for no level), metrics left out: they come once a second.
std::vector<std::string> reports(const RecordingSink& sink);

// The engine's log lines at `least` and above, as "LEVEL message key=value ...".
std::vector<std::string> engine_lines(const log::Capture& logs,
                                      log::Level least = log::Level::Trace);

}  // namespace vl::engine::test
