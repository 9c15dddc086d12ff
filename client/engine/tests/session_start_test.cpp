// The session's start against a scripted connection: the failures that end it, what it asks the
// connection for, and what it reports once connected.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/reports.hpp"
#include "support/session_fixture.hpp"
#include "vl/runtime/log.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using client_core::ClientError;
using test::failure_detail;
using test::kConnect;
using test::names;
using test::record_telemetry;
using test::reports;
using test::SessionHarness;
using test::started;

// Disconnects once the session has started (its last start event is out), so the run ends
// in order.
asio::awaitable<void> disconnect(SessionHarness& h) {
  EXPECT_TRUE(co_await h.wait_event(test::is<ev::OutputDeviceInUse>));
  h.send(cmd::Disconnect{});
}

// Each case lets the start get one step further before it fails. The complete event list shows how
// far it came, and the kind and detail show how the failure is passed on.
TEST(SessionStart, FailuresEndTheSessionWithTheirKind) {
  struct Case {
    const char* label;
    // Scripts the harness for the case before the session is run.
    std::function<void(SessionHarness&)> arrange;
    std::string_view kind;
    std::string detail;  // Other only
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"connect refused",
       [](SessionHarness& h) {
         quic::Error refused;
         // The refusal inside the QUIC error decides the kind "Refused". The next case gets
         // "Timeout" from its error in the same way.
         refused.kind = quic::ErrorKind::connect_refused;
         h.connects.push_back(ClientError::QuicConnect{
             asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 5050), refused});
       },
       "Refused",
       "",
       {"Connecting"}},
      {"handshake timed out",
       [](SessionHarness& h) {
         quic::Error timed_out;
         timed_out.kind = quic::ErrorKind::handshake_timeout;
         h.connects.push_back(ClientError::QuicHandshake{timed_out});
       },
       "Timeout",
       "",
       {"Connecting"}},
      {"capture fails",
       [](SessionHarness& h) {
         // The connection has to succeed for the microphone to be tried at all, so the user is
         // already reported as connected when the capture fails.
         h.connects.push_back(test::make_link(5));
         h.capture_error = audio::AudioError{audio::AudioError::NoDefaultDevice{"input"}};
       },
       "Other",
       "Mikrofon konnte nicht geöffnet werden: no default input audio device",
       {"Connecting", "Connected(5)", "PresenceChanged(5,0)"}},
      {"playback fails",
       [](SessionHarness& h) {
         // The events equal those of the failed capture: the input device isn't announced either,
         // because both device events come only when input and output are open.
         h.connects.push_back(test::make_link(5));
         h.playback_error = audio::AudioError{audio::AudioError::NoDefaultDevice{"output"}};
       },
       "Other",
       "Audio-Ausgabe konnte nicht geöffnet werden: no default output audio device",
       {"Connecting", "Connected(5)", "PresenceChanged(5,0)"}},
      {"encoder fails",
       [](SessionHarness& h) {
         // Both devices are already announced here, so the encoder is set up after them.
         h.connects.push_back(test::make_link(5));
         h.encoder_fails = true;
       },
       "Other",
       "Opus-Encoder konnte nicht initialisiert werden: opus: opus_encoder_create: ",
       {"Connecting", "Connected(5)", "PresenceChanged(5,0)", "InputDeviceInUse(fake-mic)",
        "OutputDeviceInUse(fake-speaker)"}},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    c.arrange(h);
    // The script does nothing, as the session has to end by itself.
    auto end = h.run(kConnect, [](SessionHarness&) -> asio::awaitable<void> { co_return; });
    ASSERT_TRUE(end) << c.label;
    ASSERT_FALSE(end->has_value()) << c.label;
    EXPECT_EQ(test::record_name(end->error()), c.kind) << c.label;
    if (!c.detail.empty()) {
      // Searching from position 0 only makes this a prefix check. The text of the encoder case
      // goes on with the library's own message, which is not compared.
      EXPECT_EQ(failure_detail(*end).rfind(c.detail, 0), 0u) << failure_detail(*end);
    }
    EXPECT_EQ(names(h.seen), c.events) << c.label;
  }
}

// Checks what the session hands to the connector and what it sends first when echo was already
// wanted before the start.
TEST(SessionStart, ConnectOptionsAndEchoWish) {
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  h.state.echo = true;
  // A single marked byte is enough to recognise the session's token in the options.
  h.state.client_token[0] = 0xAB;
  auto end = h.run({"127.0.0.1:5050", "Ann", std::string("secret")}, disconnect);
  ASSERT_TRUE(end);
  ASSERT_EQ(h.connect_options.size(), 1u);
  const auto& o = h.connect_options[0];
  EXPECT_EQ(o.server_addr.port(), 5050);
  EXPECT_EQ(o.server_name, "localhost");
  EXPECT_EQ(o.alpn, "voice-lumna/1");
  EXPECT_EQ(o.name, "Ann");
  EXPECT_EQ(o.admin_token, std::optional<std::string>("secret"));
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(5));
  // The keep-alive goes out four times within the idle timeout (4 × 15 s = 60 s), so a silent but
  // working connection isn't taken for dead.
  EXPECT_EQ(o.keep_alive, std::chrono::seconds(15));
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(60));
  EXPECT_FALSE(o.root_pems);
  EXPECT_FALSE(o.voice_addr);
  EXPECT_EQ(o.client_token[0], 0xAB);
  // The forced presence, then the echo wish (no EchoState for it), then Goodbye.
  EXPECT_EQ(link->sent_names(), (std::vector<std::string>{"SetPresence", "SetEcho", "Goodbye"}));
  EXPECT_EQ(std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::EchoState>), 0);
  EXPECT_TRUE(end->has_value());
}

// The connection's log line names the user as name "#" discriminator, without leading zeros.
TEST(SessionStart, ConnectedLineNamesTheUserAndRole) {
  // The pair 7 and 4321 covers the padding: 7 must give "Ann#7" and not "Ann#0007".
  struct Case {
    std::uint16_t discriminator;
    protocol::Role role;
    std::string display, role_name;
  };
  const std::vector<Case> cases = {
      {7, protocol::Role::Member, "Ann#7", "Member"},
      {4321, protocol::Role::Admin, "Ann#4321", "Admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    SessionHarness h;
    auto link = test::make_link(5, "Ann", c.discriminator);
    link->role = c.role;
    h.connects.push_back(link);
    log::Capture logs;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    // Without this flag the test would pass if the line were missing, because the loop skips all
    // other records.
    bool logged = false;
    for (const auto& r : logs.records()) {
      if (r.message != "connected to 127.0.0.1:5050") continue;
      logged = true;
      EXPECT_EQ(r.level, log::Level::Info);
      EXPECT_EQ(r.field("user_id"), "5");
      EXPECT_EQ(r.field("display"), c.display);
      EXPECT_EQ(r.field("role"), c.role_name);
    }
    EXPECT_TRUE(logged);
  }
}

// The report of a session's start, and the two packet-rate metrics of every second.
TEST(SessionTelemetry, ConnectedReportAndPacketRateMetrics) {
  const vl::test::TempDir dir("vl-session-telemetry");
  SessionHarness h;
  auto sink = record_telemetry(h, dir);
  auto link = test::make_link(5, "Ann", 7);
  link->role = protocol::Role::Admin;
  h.connects.push_back(link);
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    // No traffic: the first tick reports zero sent and zero received.
    EXPECT_TRUE(co_await h.wait_for([&] {
      return std::count_if(sink->events.begin(), sink->events.end(), [](const auto& e) {
               return e.kind == telemetry::EventKind::Metric;
             }) >= 2;
    }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  // Only the connection's report is listed although metrics were recorded too: `reports` leaves
  // those out, so they are picked from the sink below.
  EXPECT_EQ(reports(*sink), (std::vector<std::string>{"log/info connected as Ann#7 (role=Admin)"}));
  std::vector<telemetry::Event> metrics;
  for (const auto& e : sink->events) {
    if (e.kind == telemetry::EventKind::Metric) metrics.push_back(e);
  }
  // Further ticks may have added more metrics by the end of the run, so this is a lower limit and
  // only the first pair is compared.
  ASSERT_GE(metrics.size(), 2u);
  const std::pair<const char*, double> want[] = {{"client.packets_sent_per_s", 0.0},
                                                 {"client.packets_recv_per_s", 0.0}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(metrics[i].message, std::optional<std::string>(want[i].first)) << i;
    // Unlike the log reports, a metric carries no level. Its name stands in the message, and its
    // data holds the single entry "value".
    EXPECT_FALSE(metrics[i].level) << i;
    const std::map<std::string, telemetry::JsonValue> data = {
        {"value", telemetry::JsonValue(want[i].second)}};
    EXPECT_EQ(metrics[i].data, data) << i;
  }
}

}  // namespace
}  // namespace vl::engine
