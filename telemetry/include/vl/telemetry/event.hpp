// One telemetry record, its compact JSON text and the reader of one queue line.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::telemetry {

enum class EventKind { Log, Test, Heartbeat, Health, Error, Metric, Session, Deploy, Span };
enum class EventLevel { Debug, Info, Warn, Error, Fatal };
enum class HealthStatus { Ok, Degraded, Broken };

// The lower-case names used in JSON ("log", "info", "degraded", ...).
std::string_view name(EventKind kind);
std::string_view name(EventLevel level);
std::string_view name(HealthStatus status);
std::optional<EventKind> parse_kind(std::string_view text);
std::optional<EventLevel> parse_level(std::string_view text);

// A JSON value of an event's data: objects are std::map, so keys stay in byte order.
using JsonValue = nlohmann::json;

struct Event {
  std::string ts;
  EventKind kind = EventKind::Log;
  std::optional<EventLevel> level;
  std::optional<std::string> message;
  std::map<std::string, JsonValue> data;
  std::vector<std::string> tags;
  std::optional<std::string> source;

  // A new event stamped with now_rfc3339() and nothing else set.
  static Event make(EventKind kind);

  // Appends the compact JSON text to `out`. Never fails: bytes that are not UTF-8 are written
  // as U+FFFD and non-finite floats as null.
  void to_json(std::string& out) const;
  std::string to_json() const;

  // Reads one trimmed queue line. Fails on anything that is not exactly one acceptable event.
  static std::expected<Event, std::string> from_json(std::string_view text);

  bool operator==(const Event&) const = default;
};

// RFC 3339 UTC text of the real-time clock, e.g. "2026-12-14T13:36:30.5Z".
std::string now_rfc3339();
// The same text for a given instant (seconds since the epoch, nanoseconds 0..999999999).
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanoseconds);

// Appends `text` as a JSON string (quotes included).
void write_json_string(std::string& out, std::string_view text);
// Appends a JSON value in the compact form of to_json.
void write_json_value(std::string& out, const JsonValue& value);

// The readable events of a queue file's whole content, in file order. Lines that are blank,
// not UTF-8, not JSON, nested too deeply or not an acceptable event are skipped.
std::vector<Event> parse_queue_text(std::string_view content);

struct QueueText {
  std::vector<Event> events;
  std::string_view rest;  // the content from the first readable event not taken; empty if none
};
// The same, reading no more than `max_events` events.
QueueText parse_queue_text(std::string_view content, std::size_t max_events);

}  // namespace vl::telemetry
