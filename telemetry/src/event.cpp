/*
 * Writes events as compact JSON and reads the text of a queue file back into events.
 * Event::to_json emits the fields in a fixed order and leaves strings and data values to the
 * writers, which all append to the caller's string. parse_queue_text goes the other way, handing
 * each trimmed line to Event::from_json and passing over what it refuses. Timestamps and the names
 * of the enums are produced here too.
 */
#include "vl/telemetry/event.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "vl/runtime/utf8.hpp"

namespace vl::telemetry {

namespace {

// These three tables are indexed by enumerator value, so their order must match the enums. Parsing
// casts the index back, so a misplaced entry would be wrong in both directions.
constexpr std::array<std::string_view, 9> kKindNames = {
    "log", "test", "heartbeat", "health", "error", "metric", "session", "deploy", "span"};
constexpr std::array<std::string_view, 5> kLevelNames = {"debug", "info", "warn", "error", "fatal"};
constexpr std::array<std::string_view, 3> kHealthNames = {"ok", "degraded", "broken"};

// Shortest round-trip digits, always recognisable as a float: decimal notation for magnitudes
// from 1e-5 up to below 1e16 (100000.0, 0.0001), exponent form beyond that without "+" or
// leading zeros (1e16, 1.5e-7).
void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit also catches negative zero, which a comparison with 0 would miss; it is written as
  // "-0.0".
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Without a precision the scientific form holds the shortest round-trip digits: "d.ddde-XX".
  std::array<char, 32> buf{};
  // 1234.5 becomes "1.2345e+03", which splits into first '1', rest "2345" and exponent 3. The
  // longest such text is well under 32 characters.
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const char first = mantissa.front();
  // A one-digit mantissa such as "5" has no point, so nothing is left for rest.
  const std::string_view rest = mantissa.size() > 2 ? mantissa.substr(2) : std::string_view();
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a leading '-' but not a '+'.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent < -5 || exponent >= 16) {
    out += first;
    if (!rest.empty()) (out += '.') += rest;
    out += 'e';
    out += exponent < 0 ? "-" : "";
    out += std::to_string(std::abs(exponent));
    return;
  }
  // 0.00012 has exponent -4, first '1' and rest "2": three zeros follow "0.", then "12".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += first;
    out += rest;
    return;
  }
  // `exponent` digits of `rest` belong before the point, padded with zeros when it has fewer.
  const auto whole = static_cast<std::size_t>(exponent);
  out += first;
  out += rest.substr(0, whole);
  // 1200 has rest "2" and exponent 3, so "12" gets two zeros and ".0" to give "1200.0". For 1234.5
  // the rest is longer than 3 digits, and ".5" follows "1234".
  if (rest.size() <= whole) {
    out.append(whole - rest.size(), '0');
    out += ".0";
  } else {
    (out += '.') += rest.substr(whole);
  }
}

template <class Int>
void write_integer(std::string& out, Int value) {
  // The longest 64-bit value, the lowest signed one, needs 20 characters.
  std::array<char, 24> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), end);
}

}  // namespace

std::string_view name(EventKind kind) {
  // at() throws for a value outside the enum instead of reading past the table.
  return kKindNames.at(static_cast<std::size_t>(kind));
}
std::string_view name(EventLevel level) {
  return kLevelNames.at(static_cast<std::size_t>(level));
}
std::string_view name(HealthStatus status) {
  return kHealthNames.at(static_cast<std::size_t>(status));
}

std::optional<EventKind> parse_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == text) return static_cast<EventKind>(i);
  return std::nullopt;
}

std::optional<EventLevel> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i)
    if (kLevelNames[i] == text) return static_cast<EventLevel>(i);
  return std::nullopt;
}

std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanoseconds) {
  // Days to a civil date (H. Hinnant's algorithm): no time-zone lock, unlike gmtime_r.
  std::int64_t days = seconds / 86400;
  std::int64_t secs = seconds % 86400;
  // Division truncates towards zero, so an instant before 1970 leaves a negative remainder. For -1
  // this borrows a day, giving 23:59:59 on 1969-12-31.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Moves day 0 to 0000-03-01. Years then begin in March, which puts the leap day at the end of
  // the year.
  days += 719468;
  // An era is 400 years, or 146097 days. The subtraction makes the division round down for
  // negative days too.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // For second 0, days is 719468, era 4 and doe 135080, so yoe is 369 and doy 306. That gives mp
  // 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the March-based year before, hence the added 1.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char buf[40] = "0000-00-00T00:00:00";
  // Fills a fixed-width field from its last digit backwards, which supplies the leading zeros.
  const auto put = [&buf](std::size_t at, std::int64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      buf[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, secs / 3600, 2);
  put(14, secs / 60 % 60, 2);
  put(17, secs % 60, 2);
  std::size_t len = 19;
  // Half a second is written as ".500000000" and trimmed to ".5". The test for zero ensures that a
  // nonzero digit stops the trimming before it reaches the point.
  if (nanoseconds != 0) {
    buf[len++] = '.';
    put(len, nanoseconds, 9);
    len += 9;
    while (buf[len - 1] == '0') --len;
  }
  buf[len++] = 'Z';
  return std::string(buf, len);
}

std::string now_rfc3339() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return format_rfc3339(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  // Copies the pending bytes from run up to i in one go. Whoever calls it inside the loop must
  // then set run past the byte being replaced.
  const auto flush_run = [&](std::size_t i) { out.append(text.data() + run, i - run); };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const runtime::Utf8Char ch = runtime::read_utf8(text, i);
      if (ch.kind == runtime::Utf8Kind::WellFormed) {
        i += ch.length;
        continue;
      }
      flush_run(i);
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so decoding resumes at the very next byte and valid text after a
      // bad one survives.
      run = ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush_run(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  flush_run(text.size());
  out += '"';
}

void write_json_value(std::string& out, const JsonValue& value) {
  using T = JsonValue::value_t;
  switch (value.type()) {
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      write_integer(out, value.get<std::int64_t>());
      break;
    // Kept apart from the signed case so that values above the signed 64-bit maximum keep their
    // digits.
    case T::number_unsigned:
      write_integer(out, value.get<std::uint64_t>());
      break;
    case T::number_float:
      write_float(out, value.get<double>());
      break;
    case T::string:
      write_json_string(out, value.get_ref<const std::string&>());
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        // Recurses, so the stack depth follows the nesting of the value.
        write_json_value(out, item);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, key);
        out += ':';
        write_json_value(out, item);
      }
      out += '}';
      break;
    }
    default:
      out += "null";
      break;  // null, and the binary and discarded kinds that JSON lacks
  }
}

Event Event::make(EventKind kind) {
  Event e;
  e.ts = now_rfc3339();
  e.kind = kind;
  return e;
}

// ts and kind are written unconditionally, which lets each later field begin with a comma. Absent
// or empty fields are left out entirely.
void Event::to_json(std::string& out) const {
  out += "{\"ts\":";
  write_json_string(out, ts);
  out += ",\"kind\":\"";
  out += name(kind);
  out += '"';
  if (level) {
    out += ",\"level\":\"";
    out += name(*level);
    out += '"';
  }
  if (message) {
    out += ",\"message\":";
    write_json_string(out, *message);
  }
  if (!data.empty()) {
    out += ",\"data\":{";
    bool first = true;
    for (const auto& [key, value] : data) {
      if (!first) out += ',';
      first = false;
      write_json_string(out, key);
      out += ':';
      write_json_value(out, value);
    }
    out += '}';
  }
  if (!tags.empty()) {
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i != 0) out += ',';
      write_json_string(out, tags[i]);
    }
    out += ']';
  }
  if (source) {
    out += ",\"source\":";
    write_json_string(out, *source);
  }
  out += '}';
}

std::string Event::to_json() const {
  std::string out;
  out.reserve(128);
  to_json(out);
  return out;
}

QueueText parse_queue_text(std::string_view content, std::size_t max_events) {
  QueueText out;
  while (!content.empty()) {
    const std::string_view from_here = content;
    const std::size_t nl = content.find('\n');
    // Without a newline nl is npos and substr takes all that remains, so an unterminated last line
    // is read as well.
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line cut inside a character (a write that failed half-way) is skipped like any other bad
    // line.
    if (!runtime::is_valid_utf8(line)) continue;
    line = runtime::trim_white_space(line);
    if (line.empty()) continue;
    auto event = Event::from_json(line);
    if (!event) continue;
    // Tested only once a further event has been read, so unreadable lines at the end never count
    // as a remainder. With a limit of 2 and lines A, bad, B, bad, C, the result is A and B, and
    // rest starts at C. It is a view into content, whose buffer must outlive it.
    if (out.events.size() == max_events) {
      out.rest = from_here;
      break;
    }
    out.events.push_back(std::move(*event));
  }
  return out;
}

std::vector<Event> parse_queue_text(std::string_view content) {
  return parse_queue_text(content, std::numeric_limits<std::size_t>::max()).events;
}

}  // namespace vl::telemetry
