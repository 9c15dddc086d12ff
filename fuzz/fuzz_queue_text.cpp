// Reads arbitrary bytes as a telemetry queue file (what a crash, a full disk or another program
// may leave behind): nothing crashes, a read stopped at a bound and resumed finds the same events,
// and every event read writes back to a line that reads as the same event, alone or inside a file.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vl/runtime/utf8.hpp"
#include "vl/telemetry/event.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vl::telemetry::Event;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto all = vl::telemetry::parse_queue_text(text);
  // Read in two parts at a bound, the same events come out in the same order.
  const std::size_t bound = size > 0 ? data[0] % 8 : 0;
  const auto first = vl::telemetry::parse_queue_text(text, bound);
  check(first.events.size() <= bound && (first.rest.empty() || first.events.size() == bound));
  auto joined = first.events;
  for (Event& event : vl::telemetry::parse_queue_text(first.rest))
    joined.push_back(std::move(event));
  check(joined == all);
  for (const Event& event : all) {
    const std::string line = event.to_json();
    check(vl::runtime::is_valid_utf8(line) && line.find('\n') == std::string::npos);
    auto again = Event::from_json(line);
    check(again.has_value());
    check(*again == event);
    check(again->to_json() == line);
    const auto listed = vl::telemetry::parse_queue_text(line + "\n");
    check(listed.size() == 1 && listed[0] == event);
  }
  return 0;
}
