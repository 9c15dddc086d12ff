/*
 * Runs the HTTP sink against a local collector and checks both sides: what arrives on the wire and
 * which result the sender gets. Most tests go through run_send, which gives each request its own
 * event loop and blocks until it has finished. The last ones drive the loop themselves to look at
 * timing and at tearing it down during a request. Every failure checked for its kind, from a
 * rejected URL to a timeout, must be an Http error.
 */
#include "vl/telemetry/sink.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <optional>

#include "support/http_collector.hpp"
#include "vl/runtime/log.hpp"

namespace vl::telemetry {
namespace {

using test::HttpCollector;

// The timestamp only serves as a label here, so "1", "2" and "3" show the order of events in a
// body.
Event event(const char* ts) {
  Event e;
  e.ts = ts;
  e.kind = EventKind::Log;
  e.source = "s";
  return e;
}

// Runs one send on a fresh loop and returns its result.
SinkResult run_send(const std::string& url, std::optional<std::string> token,
                    std::vector<Event> batch,
                    std::chrono::milliseconds timeout = HttpSink::kRequestTimeout) {
  // Declared before the sink and so destroyed after it, since the sink works on this context's
  // executor.
  asio::io_context ioc;
  HttpSink sink(ioc.get_executor(), url, std::move(token), timeout);
  std::optional<SinkResult> result;
  asio::co_spawn(ioc, sink.send(std::move(batch)), [&](std::exception_ptr, SinkResult r) {
    result = std::move(r);
    // Ends run() as soon as the result is there, even if other work is still pending on the loop.
    ioc.stop();
  });
  ioc.run();
  // The result stays empty if the loop runs out of work before the send completes; this turns that
  // case into an ordinary failure.
  return result.value_or(std::unexpected(SinkError::http("did not finish")));
}

TEST(HttpSink, StatusRule) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string message;
  };
  // Only 2xx counts as success, so 300 is already an error. The response body becomes part of the
  // message, with invalid UTF-8 replaced: "\xff" turns into U+FFFD.
  const Case cases[] = {
      {200, "", true, ""},
      {204, "", true, ""},
      {201, "stored", true, ""},
      {300, "moved", false, "ingest endpoint returned 300: moved"},
      {404, "nope", false, "ingest endpoint returned 404: nope"},
      {503, "busy", false, "ingest endpoint returned 503: busy"},
      {500, "bad \xff byte", false, "ingest endpoint returned 500: bad \xEF\xBF\xBD byte"},
  };
  HttpCollector collector;
  for (const auto& c : cases) {
    collector.answer(c.status, c.body);
    const auto r = run_send(collector.url("/api/ingest/p"), std::nullopt, {event("1")});
    EXPECT_EQ(r.has_value(), c.ok) << c.status;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(HttpSink, RequestForm) {
  HttpCollector collector;
  ASSERT_TRUE(
      run_send(collector.url("/api/ingest/my%20app"), "abc", {event("1"), event("2"), event("3")}));
  // An empty batch is still sent, with "[]" as its body.
  ASSERT_TRUE(run_send(collector.url("/x"), std::nullopt, {}));
  // A host name goes through curl's resolver, still without blocking the loop.
  ASSERT_TRUE(
      run_send("http://localhost:" + std::to_string(collector.port()) + "/y", std::nullopt, {}));
  const auto reqs = collector.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The escape arrives as given; encoding it again would turn %20 into %2520.
  EXPECT_EQ(reqs[0].target, "/api/ingest/my%20app");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.at("x-quarn-token"), "abc");
  EXPECT_EQ(reqs[0].headers.at("accept"), "*/*");
  // curl can announce a body with "Expect: 100-continue" and then wait for the server's go-ahead;
  // the sink must not send that header.
  EXPECT_FALSE(reqs[0].has("expect"));
  EXPECT_EQ(reqs[0].body,
            R"([{"ts":"1","kind":"log","source":"s"},{"ts":"2","kind":"log","source":"s"},)"
            R"({"ts":"3","kind":"log","source":"s"}])");
  EXPECT_FALSE(reqs[1].has("x-quarn-token"));
  EXPECT_EQ(reqs[1].body, "[]");
}

TEST(HttpSink, LargeBodyNeedsNoContinue) {
  HttpCollector collector;
  std::vector<Event> batch(20000, event("2026-12-14T13:36:31.123456789Z"));
  // Guards the premise of the test: curl adds the Expect header on its own only for large bodies,
  // so the batch has to stay above 1 MiB (1u << 20 bytes).
  ASSERT_GT(batch_json(batch).size(), 1u << 20);
  ASSERT_TRUE(run_send(collector.url("/big"), std::nullopt, batch));
  EXPECT_FALSE(collector.requests().at(0).has("expect"));
}

// A line break would end the header and let the rest of the token pass as a header of its own. The
// token is left out, but the events are still delivered.
TEST(HttpSink, TokenWithLineBreakIsDroppedWithOneWarning) {
  HttpCollector collector;
  // Has to exist before the send, or the warning would not be recorded.
  log::Capture capture;
  ASSERT_TRUE(run_send(collector.url("/a"), "evil\r\nX-Injected: yes", {event("1")}));
  const auto reqs = collector.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has("x-quarn-token"));
  EXPECT_FALSE(reqs[0].has("x-injected"));
  std::size_t warnings = 0;
  for (const auto& r : capture.records()) warnings += r.level == log::Level::Warn;
  EXPECT_EQ(warnings, 1u);
}

TEST(HttpSink, RefusedWithoutTraffic) {
  HttpCollector collector;
  struct Case {
    std::string url;
    std::optional<std::string> token;
  };
  // Points at the running collector, so the count of zero connections below shows that these URLs
  // were refused before anything was opened.
  const std::string hostport = "127.0.0.1:" + std::to_string(collector.port());
  // Other control bytes are handled differently from a line break: the whole send fails instead of
  // going out without its token.
  const Case cases[] = {
      {collector.url("/a"), std::string("ctl\x01")},  // a control byte cannot go into a header
      {collector.url("/a"), std::string("del\x7f")},
      {hostport + "/a", std::nullopt},  // no scheme guessing
      {"file:///etc/hostname", std::nullopt},
      {"gopher://" + hostport + "/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = run_send(c.url, c.token, {event("1")});
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind, SinkError::Kind::Http) << c.url;
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().message().rfind("http transport: ", 0), 0u) << r.error().message();
  }
  // Must come before the accepted send below, which does open a connection.
  EXPECT_EQ(collector.connections(), 0u);
  // Tab and bytes above 127 are acceptable header bytes.
  ASSERT_TRUE(run_send(collector.url("/a"), std::string("t\tb\xc3\xa4"), {event("1")}));
}

TEST(HttpSink, RefusedConnectionIsHttpError) {
  const auto r = run_send("http://127.0.0.1:" + std::to_string(test::unused_port()) + "/a",
                          std::nullopt, {event("1")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SinkError::Kind::Http);
}

TEST(HttpSink, StalledCollectorTimesOutWithoutBlockingTheLoop) {
  HttpCollector collector;
  collector.stall(true);
  asio::io_context ioc;
  HttpSink sink(ioc.get_executor(), collector.url("/a"), std::nullopt,
                std::chrono::milliseconds(600));
  std::optional<SinkResult> result;
  int ticks = 0;
  asio::steady_timer ticker(ioc);
  // A std::function, because the lambda has to name itself to start the next wait. The timer
  // rearms without end, so only the stop() in the completion handler lets run() return.
  std::function<void()> tick = [&] {
    ticker.expires_after(std::chrono::milliseconds(10));
    ticker.async_wait([&](asio::error_code ec) {
      if (ec) return;
      ++ticks;
      tick();
    });
  };
  tick();
  asio::co_spawn(ioc, sink.send({event("1")}), [&](std::exception_ptr, SinkResult r) {
    result = std::move(r);
    ioc.stop();
  });
  ioc.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, SinkError::Kind::Http);
  // The request did arrive, so the time ran out while waiting for the answer, and the sink did not
  // try again.
  EXPECT_EQ(collector.requests().size(), 1u);
  // About 60 ticks of 10 ms fit into 600 ms; asking for 3 leaves room for a slow machine, while a
  // blocked loop would give almost none.
  EXPECT_GE(ticks, 3);  // the loop kept running while the request waited
}

// The pointer is taken by value, so the coroutine frame owns a share of the sink for as long as
// the send is suspended.
asio::awaitable<void> send_one(std::shared_ptr<HttpSink> sink) {
  std::vector<Event> batch{event("1")};
  co_await sink->send(std::move(batch));
}

TEST(HttpSink, BodyThatNeverComes) {
  HttpCollector collector;
  collector.head_only(true);
  // A 2xx head is enough: the body is never waited for (a failure would only come at the limit).
  collector.answer(200);
  EXPECT_TRUE(run_send(collector.url("/a"), std::nullopt, {event("1")}, std::chrono::seconds(60)));
  // An error whose body cannot be read carries an empty body text.
  collector.answer(503);
  // For an error status the sink does wait for the body, here until the 300 ms limit. The status
  // it already has is still reported, not a timeout.
  const auto r =
      run_send(collector.url("/a"), std::nullopt, {event("1")}, std::chrono::milliseconds(300));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ingest endpoint returned 503: ");
}

TEST(HttpSink, DestroyingTheLoopMidRequestIsClean) {
  HttpCollector collector;
  collector.stall(true);
  {
    asio::io_context ioc;
    auto sink = std::make_shared<HttpSink>(ioc.get_executor(), collector.url("/a"), std::nullopt);
    asio::co_spawn(ioc, send_one(sink), asio::detached);
    // From here the suspended coroutine holds the last reference. Pumping the loop until the
    // collector has the request makes sure it is under way; leaving the block then destroys the
    // context, the coroutine and the sink together.
    sink.reset();
    while (collector.requests().empty()) ioc.run_one_for(std::chrono::milliseconds(50));
  }
  // Getting here without a crash or a hang is the whole check.
  SUCCEED();
}

}  // namespace
}  // namespace vl::telemetry
