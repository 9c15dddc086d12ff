/*
 * Pins down the text form of events in both directions: to_json is compared with exact strings,
 * and from_json and parse_queue_text are fed lines they must accept or refuse. Writing and reading
 * meet in the float tests, where a value must come back unchanged from its own text. The timestamp
 * formatter is tested on its own with fixed seconds and nanoseconds. Exact texts matter because
 * the same format goes to the collector and into the queue file.
 */
#include "vl/telemetry/event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vl::telemetry {
namespace {

// The fixed timestamp keeps the expected texts constant.
Event base(EventKind kind) {
  Event e;
  e.ts = "2026-12-14T13:36:31Z";
  e.kind = kind;
  return e;
}

// Whole strings are compared, so the order of members and the absence of unset ones are checked
// along with the values.
TEST(EventJson, ExactTexts) {
  struct Case {
    const char* what;
    Event event;
    std::string json;
  };
  std::vector<Case> cases;

  {
    Event e = base(EventKind::Session);
    e.ts = "2026-12-14T13:36:30.5Z";
    e.level = EventLevel::Info;
    e.message = "client engine starting";
    e.source = "voice-lumna-client";
    cases.push_back({"engine start", e,
                     R"({"ts":"2026-12-14T13:36:30.5Z","kind":"session","level":"info",)"
                     R"("message":"client engine starting","source":"voice-lumna-client"})"});
  }
  {
    Event e = base(EventKind::Metric);
    e.message = "client.packets_sent_per_s";
    e.data["value"] = 50.0;
    e.source = "voice-lumna-client";
    cases.push_back(
        {"metric", e,
         R"({"ts":"2026-12-14T13:36:31Z","kind":"metric","message":"client.packets_sent_per_s",)"
         R"("data":{"value":50.0},"source":"voice-lumna-client"})"});
  }
  {
    Event e = base(EventKind::Heartbeat);
    e.source = "s";
    cases.push_back({"only ts, kind, source; empty data and tags left out", e,
                     R"({"ts":"2026-12-14T13:36:31Z","kind":"heartbeat","source":"s"})"});
  }
  {
    Event e = base(EventKind::Log);
    e.message = std::string("q\" b\\ n\n e\x1b r\r t\t b\b f\f z") + '\0' +
                " del\x7f / \xc3\xa4\xc3\xb6\xc3\xbc";
    cases.push_back({"escapes", e,
                     "{\"ts\":\"2026-12-14T13:36:31Z\",\"kind\":\"log\",\"message\":"
                     "\"q\\\" b\\\\ n\\n e\\u001b r\\r t\\t b\\b f\\f z\\u0000 del\x7f / "
                     "\xc3\xa4\xc3\xb6\xc3\xbc\"}"});
  }
  {
    Event e = base(EventKind::Log);
    // The byte \xc3 opens a two-byte character but a space follows, and \xff can never occur in
    // UTF-8. Each is replaced by one U+FFFD, and the text around them is kept.
    e.message = "cut \xc3 bad \xff end";
    cases.push_back({"invalid UTF-8 becomes U+FFFD", e,
                     "{\"ts\":\"2026-12-14T13:36:31Z\",\"kind\":\"log\",\"message\":"
                     "\"cut \xEF\xBF\xBD bad \xEF\xBF\xBD end\"}"});
  }
  {
    Event e = base(EventKind::Metric);
    // Keys are inserted out of order and expected sorted by byte value: "B", "_", "a" and so on,
    // with the non-ASCII key last.
    e.data["z"] = 3.0;
    e.data["_"] = 0.0;
    e.data["B"] = 0.1;
    e.data["b"] = -0.0;
    e.data["\xc3\xa4"] = 1e16;
    e.data["a"] = 4.1752050594835e+78;
    e.data["i"] = -7;
    // The largest unsigned 64-bit value must be printed as an integer; going through a double
    // would lose its last digits.
    e.data["u"] = std::numeric_limits<std::uint64_t>::max();
    e.data["n"] = std::nan("");
    cases.push_back(
        {"floats and sorted keys", e,
         "{\"ts\":\"2026-12-14T13:36:31Z\",\"kind\":\"metric\",\"data\":{\"B\":0.1,\"_\":0.0,"
         "\"a\":4.1752050594835e78,\"b\":-0.0,\"i\":-7,\"n\":null,\"u\":18446744073709551615,"
         "\"z\":3.0,\"\xc3\xa4\":1e16}}"});
  }
  {
    Event e = base(EventKind::Error);
    e.level = EventLevel::Fatal;
    // Sorting applies at every depth: "y" before "x" and "b" before "a" come out reversed, while
    // array items keep their order. Empty containers inside data are written, unlike an empty data
    // or tags member of the event itself.
    e.data["nested"] = JsonValue::parse(R"({"y":[1,true,null,"s",{"b":2.5,"a":{}}],"x":[]})");
    e.tags = {"t1", "t\"2"};
    cases.push_back(
        {"nested data and tags", e,
         R"({"ts":"2026-12-14T13:36:31Z","kind":"error","level":"fatal",)"
         R"("data":{"nested":{"x":[],"y":[1,true,null,"s",{"a":{},"b":2.5}]}},"tags":["t1","t\"2"]})"});
  }
  for (const auto& c : cases) EXPECT_EQ(c.event.to_json(), c.json) << c.what;
}

// The overload with a buffer appends, so the "[" already there must survive.
TEST(EventJson, AppendsToBuffer) {
  std::string out = "[";
  base(EventKind::Test).to_json(out);
  EXPECT_EQ(out, R"([{"ts":"2026-12-14T13:36:31Z","kind":"test"})");
}

// Decimal notation from 1e-5 up to below 1e16, exponent form beyond; every text is the
// shortest that reads back as the same value, and reads back as a float.
TEST(EventJson, FloatTexts) {
  struct Case {
    double value;
    const char* text;
  };
  // Both borders are tested from each side: 1e-5 is written as "0.00001" but 9.99e-6 keeps its
  // exponent, and 9999999999999998.0, the largest double below 1e16, is still decimal while 1e16
  // is not.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {42.0, "42.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {100000.0, "100000.0"},
      {1234567.0, "1234567.0"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e-5, "0.00001"},
      {-1.25e-5, "-0.0000125"},
      {9.99e-6, "9.99e-6"},
      {1.5e-7, "1.5e-7"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1.5e16, "-1.5e16"},
      {1.2345e20, "1.2345e20"},
      {1e100, "1e100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Event e = base(EventKind::Metric);
    e.data["v"] = c.value;
    const std::string json = e.to_json();
    EXPECT_EQ(json, std::string(R"({"ts":"2026-12-14T13:36:31Z","kind":"metric","data":{"v":)") +
                        c.text + "}}");
    const auto back = Event::from_json(json);
    ASSERT_TRUE(back.has_value());
    // A whole number needs its ".0" or an exponent: "42" would read back as an integer.
    ASSERT_TRUE(back->data.at("v").is_number_float());
    const double read = back->data.at("v").get<double>();
    EXPECT_EQ(read, c.value);
    // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(read), std::signbit(c.value));
  }
}

TEST(EventJson, ShortestFloatsRoundTrip) {
  for (const double v :
       {0.1, 1.0 / 3.0, 0.029999999329447746, 1e-7, 123456789.0, 5e-324, 1.7976931348623157e308}) {
    Event e = base(EventKind::Metric);
    e.data["value"] = v;
    const auto back = Event::from_json(e.to_json());
    ASSERT_TRUE(back.has_value()) << v;
    // Exact equality is right here, because the shortest text that round-trips identifies exactly
    // one double.
    EXPECT_EQ(back->data.at("value").get<double>(), v);
    EXPECT_TRUE(back->data.at("value").is_number_float()) << e.to_json();
  }
}

TEST(Timestamp, Fractions) {
  struct Case {
    std::int64_t sec;
    std::uint32_t nsec;
    const char* text;
  };
  // Trailing zeros of the fraction are cut one by one, not in groups of three: 250'000'000 ns
  // gives ".25", 10 ns gives ".00000001", and 0 leaves out the point as well. Seconds before 1970
  // are negative while the nanoseconds still count forward. The rows for 2000 and 2024 sit at the
  // end of February in leap years.
  const Case cases[] = {
      {1797255391, 0, "2026-12-14T13:36:31Z"},
      {1797255391, 250'000'000, "2026-12-14T13:36:31.25Z"},
      {1797255391, 500'000'000, "2026-12-14T13:36:31.5Z"},
      {0, 123'000, "1970-01-01T00:00:00.000123Z"},
      {0, 123'456'789, "1970-01-01T00:00:00.123456789Z"},
      {-62135596800, 1, "0001-01-01T00:00:00.000000001Z"},
      {1709251199, 999'999'999, "2024-02-29T23:59:59.999999999Z"},
      {951868800, 10, "2000-03-01T00:00:00.00000001Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.sec, c.nsec), c.text);
  const std::string now = now_rfc3339();
  EXPECT_EQ(now.back(), 'Z');
  // The date takes ten characters, so the separator is at index 10. The current time can only be
  // checked for its shape.
  EXPECT_EQ(now[10], 'T');
}

TEST(EventReader, AcceptedLines) {
  struct Case {
    const char* line;
    Event expected;
  };
  // Its kind is left at the default, which has to be Log to match the lines below. The timestamp
  // is any string; the reader does not check it as a date.
  Event yesterday;
  yesterday.ts = "yesterday";
  Event full = base(EventKind::Health);
  full.level = EventLevel::Warn;
  full.message = "m";
  full.data["status"] = "ok";
  full.tags = {"a"};
  full.source = "src";
  Event nulls = base(EventKind::Span);
  const Case cases[] = {
      {R"({"kind":"log","ts":"yesterday"})", yesterday},
      {R"({"kind":"log","ts":"yesterday","host":"h","host":[1,{"deep":null}]})", yesterday},
      {R"(  {"source":"src","tags":["a"],"data":{"status":"ok"},"message":"m","level":"warn",)"
       R"("kind":"health","ts":"2026-12-14T13:36:31Z"}  )",
       full},
      {R"({"ts":"2026-12-14T13:36:31Z","kind":"span","level":null,"message":null,"source":null})",
       nulls},
      {R"(["2026-12-14T13:36:31Z",{"health":null},{"warn":null},"m",{"status":"ok"},["a"],"src"])",
       full},
      {R"(["2026-12-14T13:36:31Z","span",null,null,{},[],null])", nulls},
      {R"({"ts":"2026-12-14T13:36:31Z","kind":"span","\u0064ata":{}})", nulls},
  };
  for (const auto& c : cases) {
    const auto got = Event::from_json(c.line);
    // GoogleTest evaluates the streamed part only when the assertion fails, so error() is not
    // called on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.line;
  }
}

TEST(EventReader, RefusedLines) {
  std::string deep = R"({"ts":"t","kind":"log","data":{"d":)";
  // The event object and its data object are two levels, so 62 arrays reach 64. deep_ok is closed
  // before deep gets its 63rd array, which makes 65 levels and must be refused.
  for (int i = 0; i < 62; ++i) deep += '[';
  std::string deep_ok = deep + std::string(62, ']') + "}}";
  deep += "[" + std::string(63, ']') + "}}";
  ASSERT_TRUE(Event::from_json(deep_ok).has_value());  // 64 levels in all
  // Known fields may not repeat, ts and kind are required, and names must match exactly, so "Log"
  // and "warning" fail. Unlike level, message and source, data and tags may not be null. The array
  // form needs all seven items, and nothing may follow the closing bracket.
  const std::string cases[] = {
      R"({"ts":"t","kind":"log","kind":"log"})",
      R"({"ts":"t","kind":"log","source":"a","source":"b"})",
      R"({"kind":"log"})",
      R"({"ts":"t"})",
      R"({"ts":"t","kind":"Log"})",
      R"({"ts":"t","kind":"log","level":"warning"})",
      R"({"ts":"t","kind":"log","data":null})",
      R"({"ts":"t","kind":"log","data":[]})",
      R"({"ts":"t","kind":"log","tags":null})",
      R"({"ts":"t","kind":"log","tags":[1]})",
      R"({"ts":"t","kind":"log","message":5})",
      R"({"ts":5,"kind":"log"})",
      R"({"ts":"t","kind":{"log":1}})",
      R"({"ts":"t","kind":"log"} x)",
      R"({"ts":"t","kind":"log"}{})",
      R"(["t","log",null,null,{},[]])",
      R"(["t","log",null,null,null,[],null])",
      R"("just text")",
      "{\"ts\":\"t\xff\",\"kind\":\"log\"}",
      R"({"ts":"t","kind":"log")",
      deep,
  };
  for (const auto& line : cases) EXPECT_FALSE(Event::from_json(line).has_value()) << line;
}

TEST(QueueText, SkipsBadLinesAndKeepsOrder) {
  const std::string content =
      "{\"ts\":\"1\",\"kind\":\"log\"}\r\n"
      "\n"
      "   {\"ts\":\"2\",\"kind\":\"metric\"}   \r\n"
      "{\"kind\":\"log\",\"ts\":\"yesterday\",\"kind\":\"log\"}\n"
      "{\"ts\":\"3\",\"kind\":\"log\",\"data\":null}\n"
      "{\"ts\":\"bad \xc3\",\"kind\":\"log\"}\n"                           // cut inside a character
      "\xc2\xa0\xe3\x80\x80{\"ts\":\"4\",\"kind\":\"log\"}\xe2\x80\xa8\n"  // Unicode blanks around
                                                                           // it
      "not json\n"
      "{\"ts\":\"5\",\"kind\":\"log\"}";  // no final line feed
  // A bad line costs only itself: events "1", "2", "4" and "5" come through in file order,
  // although event "3" between them has a null data. Carriage returns and blanks around a line are
  // trimmed before parsing.
  const auto events = parse_queue_text(content);
  std::vector<std::string> ts;
  for (const auto& e : events) ts.push_back(e.ts);
  EXPECT_EQ(ts, (std::vector<std::string>{"1", "2", "4", "5"}));
}

}  // namespace
}  // namespace vl::telemetry
