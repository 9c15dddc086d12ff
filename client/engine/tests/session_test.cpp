// The session against a scripted connection: start failures, the voice path, every command and
// server message, reconnect and the orderly end.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "support/session_fixture.hpp"
#include "vl/runtime/log.hpp"
#include "vl/telemetry/client.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using client_core::ClientError;
using test::FakeLink;
using test::SessionHarness;
namespace pc = protocol::client;
namespace ps = protocol::server;

const cmd::Connect kConnect{"127.0.0.1:5050", "Ann", std::nullopt};

ClientError stream_lost() {
  return ClientError::QuicStream{"write: gone"};
}
ClientError io_failure() {
  return ClientError::Io{std::make_error_code(std::errc::no_buffer_space), "no buffer"};
}

std::vector<std::string> names(const std::vector<EngineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // Ticks and levels come at their own pace; the sequences below leave them out.
    if (test::is<ev::PacketRates>(e) || test::is<ev::MicLevel>(e)) continue;
    out.push_back(test::describe(e));
  }
  return out;
}

std::string failure_detail(const SessionResult& end) {
  if (end) return "<normal end>";
  const auto* other = std::get_if<connect_error::Other>(&end.error());
  return other ? other->detail : "<not Other>";
}

// Every event the session reports, as its reporter hands them on, one per batch.
struct RecordingSink final : telemetry::Sink {
  std::vector<telemetry::Event> events;
  asio::awaitable<telemetry::SinkResult> send(std::vector<telemetry::Event> batch) override {
    for (auto& e : batch) events.push_back(std::move(e));
    co_return telemetry::SinkResult{};
  }
};

std::shared_ptr<RecordingSink> record_telemetry(SessionHarness& h, const vl::test::TempDir& dir) {
  auto sink = std::make_shared<RecordingSink>();
  telemetry::TelemetryConfig config;
  config.project = "voice-lumna-client";
  config.queue_path = dir.file("queue.jsonl");
  config.batch_size = 1;
  h.state.telemetry = telemetry::TelemetryClient::with_sink(h.io.get_executor(), config, sink);
  return sink;
}

// "kind/level message" ("-" for no level), metrics left out: they come once a second.
std::vector<std::string> reports(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events) {
    if (e.kind == telemetry::EventKind::Metric) continue;
    out.push_back(fmt::format("{}/{} {}", telemetry::name(e.kind),
                              e.level ? telemetry::name(*e.level) : "-", e.message.value_or("")));
  }
  return out;
}

// "LEVEL message key=value ..." for the engine's lines at INFO and above.
std::vector<std::string> engine_lines(const log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.target != "voice_lumna::engine" || r.level < log::Level::Info) continue;
    std::string line = fmt::format("{} {}", log::level_name(r.level), r.message);
    for (const auto& [key, value] : r.fields) line += fmt::format(" {}={}", key, value);
    out.push_back(std::move(line));
  }
  return out;
}

// Disconnects once the session has started (its last start event is out), so the run ends
// in order.
asio::awaitable<void> disconnect(SessionHarness& h) {
  EXPECT_TRUE(co_await h.wait_event(test::is<ev::OutputDeviceInUse>));
  h.send(cmd::Disconnect{});
}

TEST(SessionStart, FailuresEndTheSessionWithTheirKind) {
  struct Case {
    const char* label;
    std::function<void(SessionHarness&)> arrange;
    std::size_t kind_index;
    std::string detail;  // Other only
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"connect refused",
       [](SessionHarness& h) {
         quic::Error refused;
         refused.kind = quic::ErrorKind::connect_refused;
         h.connects.push_back(ClientError::QuicConnect{
             asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 5050), refused});
       },
       1,
       "",
       {"Connecting"}},
      {"handshake timed out",
       [](SessionHarness& h) {
         quic::Error timed_out;
         timed_out.kind = quic::ErrorKind::handshake_timeout;
         h.connects.push_back(ClientError::QuicHandshake{timed_out});
       },
       2,
       "",
       {"Connecting"}},
      {"capture fails",
       [](SessionHarness& h) {
         h.connects.push_back(test::make_link(5));
         h.capture_error = audio::AudioError{audio::AudioError::NoDefaultDevice{"input"}};
       },
       6,
       "Mikrofon konnte nicht geöffnet werden: no default input audio device",
       {"Connecting", "Connected(5)", "PresenceChanged(5,0)"}},
      {"playback fails",
       [](SessionHarness& h) {
         h.connects.push_back(test::make_link(5));
         h.playback_error = audio::AudioError{audio::AudioError::NoDefaultDevice{"output"}};
       },
       6,
       "Audio-Ausgabe konnte nicht geöffnet werden: no default output audio device",
       {"Connecting", "Connected(5)", "PresenceChanged(5,0)"}},
      {"encoder fails",
       [](SessionHarness& h) {
         h.connects.push_back(test::make_link(5));
         h.encoder_fails = true;
       },
       6,
       "Opus-Encoder konnte nicht initialisiert werden: opus: opus_encoder_create: ",
       {"Connecting", "Connected(5)", "PresenceChanged(5,0)", "InputDeviceInUse(fake-mic)",
        "OutputDeviceInUse(fake-speaker)"}},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    c.arrange(h);
    auto end = h.run(kConnect, [](SessionHarness&) -> asio::awaitable<void> { co_return; });
    ASSERT_TRUE(end) << c.label;
    ASSERT_FALSE(end->has_value()) << c.label;
    EXPECT_EQ(end->error().index(), c.kind_index) << c.label;
    if (!c.detail.empty()) {
      EXPECT_EQ(failure_detail(*end).rfind(c.detail, 0), 0u) << failure_detail(*end);
    }
    EXPECT_EQ(names(h.seen), c.events) << c.label;
  }
}

TEST(SessionStart, ConnectOptionsAndEchoWish) {
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  h.state.echo = true;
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
  EXPECT_EQ(o.keep_alive, std::chrono::seconds(15));
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(60));
  EXPECT_FALSE(o.root_pems);
  EXPECT_FALSE(o.voice_addr);
  EXPECT_EQ(o.client_token[0], 0xAB);
  // The forced presence, then the echo wish (no EchoState for it), then Goodbye.
  EXPECT_EQ(link->sent_kinds(), (std::vector<std::size_t>{5, 4, 3}));
  EXPECT_EQ(std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::EchoState>), 0);
  EXPECT_TRUE(end->has_value());
}

// Lets the session finish its start: it has taken the receivers once OutputDeviceInUse is out.
asio::awaitable<bool> started(SessionHarness& h) {
  co_return co_await h.wait_event(test::is<ev::OutputDeviceInUse>);
}

// The connection's log line names the user as name "#" discriminator, without leading zeros.
TEST(SessionStart, ConnectedLineNamesTheUserAndRole) {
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

TEST(SessionVoice, GateDecidesWhatIsSentAndSpeaking) {
  struct Case {
    const char* label;
    PttMode mode;
    bool muted;
    bool ptt;
    float level;
    std::size_t samples;
    std::size_t sent;      // of 20 frames
    bool speaking;         // own Speaking true seen
    bool in_voice = true;  // JoinVoice first
  };
  const std::vector<Case> cases = {
      {"always on", PttMode::AlwaysOn, false, false, 0.0f, 480, 20, true},
      {"always on, muted", PttMode::AlwaysOn, true, false, 0.5f, 480, 0, false},
      {"ptt released", PttMode::PushToTalk, false, false, 0.5f, 480, 0, false},
      {"ptt held", PttMode::PushToTalk, false, true, 0.0f, 480, 20, true},
      {"vad quiet", PttMode::VoiceActivation, false, false, 0.001f, 480, 0, false},
      {"vad loud", PttMode::VoiceActivation, false, false, 0.2f, 480, 20, true},
      {"short frames are not sent, but speak", PttMode::AlwaysOn, false, false, 0.1f, 479, 0, true},
      {"outside a channel, always on", PttMode::AlwaysOn, false, false, 0.5f, 480, 0, false, false},
      {"outside a channel, ptt held", PttMode::PushToTalk, false, true, 0.5f, 480, 0, false, false},
      {"outside a channel, vad loud", PttMode::VoiceActivation, false, false, 0.5f, 480, 0, false,
       false},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    auto link = test::make_link(5);
    h.connects.push_back(link);
    set_transmit_settings(*h.state.capture, TransmitSettings{c.mode, 0.03f, 0});
    if (c.muted) h.state.presence_manual = Presence::Dnd;  // the start's presence update mutes
    h.state.capture->ptt_pressed = c.ptt;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      if (c.in_voice) {
        h.send(cmd::JoinVoice{0});
        EXPECT_TRUE(co_await h.wait_event(test::is<ev::JoinedVoice>)) << c.label;
      }
      for (int i = 0; i < 20; ++i) h.feed(c.level, c.samples);
      // MicLevel comes with the 10th and 20th frame, whatever the gate says.
      EXPECT_TRUE(co_await h.wait_for([&] {
        return std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::MicLevel>) == 2;
      })) << c.label;
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end) << c.label;
    EXPECT_EQ(link->voice.size(), c.sent) << c.label;
    const bool spoke = std::any_of(h.seen.begin(), h.seen.end(), [](const EngineEvent& e) {
      auto* s = std::get_if<ev::Speaking>(&e);
      return s && s->user_id == 5 && s->speaking;
    });
    EXPECT_EQ(spoke, c.speaking) << c.label;
  }
}

TEST(SessionVoice, ReceivedVoiceIsMixedAndSpeakingEndsForAllAtOnce) {
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    auto encoder = client_core::new_voice_encoder();
    std::vector<float> tone(480);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * i);
    std::array<std::uint8_t, client_core::kMaxPacketBytes> buf{};
    for (std::uint32_t seq = 0; seq < 5; ++seq) {
      for (std::uint32_t sender : {7u, 9u}) {
        auto n = client_core::encode_voice_frame(*encoder, tone, buf);
        (void)link->voice_tx.send(
            protocol::VoicePacket{{buf.begin(), buf.begin() + *n}, sender, seq});
      }
    }
    // Ten ticks later every packet has long been taken; the last mark is then the end.
    EXPECT_TRUE(co_await h.wait_for([&] {
      auto last = std::find_if(h.seen.rbegin(), h.seen.rend(), test::is<ev::Speaking>);
      return last != h.seen.rend() && !std::get<ev::Speaking>(*last).speaking &&
             h.playback_queues[0]->size() >= 480 * 10;
    }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  std::vector<std::string> speaking;
  for (const auto& e : h.seen) {
    if (test::is<ev::Speaking>(e)) speaking.push_back(test::describe(e));
  }
  // A tick before both prebuffers fill may end the marks early; they always end together.
  ASSERT_GE(speaking.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(speaking.begin(), speaking.begin() + 2),
            (std::vector<std::string>{"Speaking(7,true)", "Speaking(9,true)"}));
  EXPECT_EQ(std::vector<std::string>(speaking.end() - 2, speaking.end()),
            (std::vector<std::string>{"Speaking(7,false)", "Speaking(9,false)"}));
  for (std::size_t i = 0; i + 1 < speaking.size(); ++i) {
    if (speaking[i] == "Speaking(7,false)") {
      EXPECT_EQ(speaking[i + 1], "Speaking(9,false)");
    }
  }
  // The mix ticks appended whole frames, some of them carrying the tone.
  ASSERT_EQ(h.playback_queues.size(), 1u);
  EXPECT_GT(h.playback_queues[0]->size(), 0u);
  EXPECT_EQ(h.playback_queues[0]->size() % 480, 0u);
}

// The mix tick follows the playback device once its timed callbacks show when it takes its
// periods: each frame is made 3 ms before the device takes it. A frame left standing by an
// underrun before that goes again (no margin while no stall is seen); one left by a tick later
// than its lead stays, and with it the margin against the next stall, which a stall of more than
// a period does not take away. A new device, and the new slots of a reconnect, are timed anew.
TEST(SessionVoice, TheMixTickRunsJustAheadOfThePlaybackDevice) {
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  h.connects.push_back(test::make_link(6));
  const EngineClock::time_point start{std::chrono::hours(1000)};
  EngineClock::time_point now = start;
  h.state.world.clock = [&now] { return now; };
  struct Period {
    long at;            // ms after the session's start
    std::size_t found;  // samples queued when the device took its period
    std::size_t left;   // and after it
    long made_before;   // ms between the frame it played last and this period
  };
  std::vector<Period> periods;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    long markers = 0;
    long echoed = 0;
    // Three passes of the loop at this time: every tick due by now has run. Each marker is taken
    // at the start of a pass; the loop is given its turns without a timer, as thousands of ms of
    // the session's clock are run through.
    const auto settle = [&]() -> asio::awaitable<bool> {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      for (int i = 0; i < 3; ++i) {
        h.send(cmd::SetEcho{true});
        ++markers;
        while (echoed < markers) {
          if (std::chrono::steady_clock::now() > limit) co_return false;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          while (auto e = h.events.try_recv()) {
            echoed += test::is<ev::EchoState>(*e) ? 1 : 0;
            h.seen.push_back(std::move(*e));
          }
        }
      }
      co_return true;
    };
    // The device takes 480 samples at every ms that ends in `phase`, from `first` on.
    audio::PlaybackQueue* queue = h.playback_queues.at(0).get();
    long phase = 7;
    long first = 17;
    long last_push = 0;
    std::size_t size = 0;
    const auto device = [&](long ms) {
      std::vector<float> out(480);
      const std::size_t found = queue->size();
      queue->fill(out, 1, start + std::chrono::milliseconds(ms));
      size = queue->size();
      periods.push_back({ms, found, size, ms - last_push});
    };
    // Runs the clock to `until` ms; the loop does not get to run from `stall` to `resume`.
    const auto run_to = [&](long until, long stall, long resume) -> asio::awaitable<bool> {
      for (long ms = (now - start) / 1ms + 1; ms <= until; ++ms) {
        now = start + std::chrono::milliseconds(ms);
        if (ms % 10 == phase && ms >= first) device(ms);
        if (ms >= stall && ms < resume) continue;
        if (!co_await settle()) co_return false;
        if (queue->size() > size) last_push = ms;
        size = queue->size();
      }
      co_return true;
    };
    // Before the device is timed, one tick 8 ms late: the period at 67 ms finds nothing.
    EXPECT_TRUE(co_await run_to(1060, 60, 68));
    // A tick 4 ms late, once the tick runs 3 ms ahead: the period at 1107 ms finds nothing.
    EXPECT_TRUE(co_await run_to(1490, 1104, 1108));
    // A stall of 11 ms: the margin covers the period at 1497 and the slot at 1504 is skipped.
    EXPECT_TRUE(co_await run_to(2300, 1494, 1505));
    EXPECT_EQ(queue->underruns(), 2u);
    // Another device, taking its periods 4 ms earlier.
    h.send(cmd::SetOutputDevice{"headset"});
    EXPECT_TRUE(co_await settle());
    queue = h.playback_queues.at(1).get();
    size = queue->size();
    phase = 3;
    first = 2313;
    EXPECT_TRUE(co_await run_to(2702, 0, 0));
    // The connection is lost just after a tick; the reconnect's slots start from that moment.
    link->end_control();
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
    EXPECT_TRUE(co_await run_to(3000, 0, 0));
    EXPECT_EQ(queue->underruns(), 0u);
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  ASSERT_EQ(h.playback_queues.size(), 2u);
  struct Stretch {
    const char* label;
    long from, to;  // periods at these ms and every 10 ms between
    std::size_t found, left;
    long made_before;  // 0: not checked
  };
  const Stretch stretches[] = {
      {"the slots keep their first phase", 17, 57, 480, 0, 7},
      {"the late tick's period", 67, 67, 0, 0, 0},
      {"its frame stands while the tick is not timed", 77, 177, 960, 480, 7},
      {"timed to the device, 3 ms ahead", 187, 1007, 960, 480, 3},
      {"no stall seen: the standing frame goes after a full window", 1017, 1017, 960, 0, 3},
      {"a frame made 3 ms ahead of each period, nothing more", 1027, 1097, 480, 0, 3},
      {"the tick later than its lead", 1107, 1107, 0, 0, 0},
      {"the frame it left stands, window after window", 1117, 1487, 960, 480, 3},
      {"a stall longer than a period: the margin plays", 1497, 1497, 480, 0, 0},
      {"the late tick's frame", 1507, 1507, 480, 0, 2},
      {"the skipped slot made up at the next: the margin is back", 1517, 2297, 960, 480, 3},
      {"the new device until it is timed", 2313, 2473, 480, 0, 9},
      {"the new device, 3 ms ahead", 2483, 2703, 480, 0, 3},
      {"the reconnect's first slot", 2713, 2713, 480, 0, 1},
      {"its slots timed to the device", 2723, 2993, 480, 0, 3},
  };
  std::size_t checked = 0;
  for (const Stretch& st : stretches) {
    for (long ms = st.from; ms <= st.to; ms += 10, ++checked) {
      auto p =
          std::find_if(periods.begin(), periods.end(), [&](const Period& p) { return p.at == ms; });
      ASSERT_NE(p, periods.end()) << st.label << " at " << ms;
      EXPECT_EQ(p->found, st.found) << st.label << " at " << ms;
      EXPECT_EQ(p->left, st.left) << st.label << " at " << ms;
      if (st.made_before != 0) {
        EXPECT_EQ(p->made_before, st.made_before) << st.label << " at " << ms;
      }
    }
  }
  EXPECT_EQ(checked, periods.size());
}

// Every command that goes to the server, in its three outcomes.
TEST(SessionCommands, ServerBoundCommandsSendOrReport) {
  struct Case {
    EngineCommand command;
    std::size_t message;        // ClientMessage index sent
    std::string failure;        // the failure text's prefix, before the error
    std::string lost_prefix;    // when the loss reason differs from `failure`
    std::string success_event;  // "" when none
    std::string warn_log;       // the WARN line of a non-fatal failure, "" when none
  };
  const std::vector<Case> cases = {
      {cmd::JoinVoice{2}, 1, "join: ", "", "JoinedVoice(2)",
       "join failed (non-fatal) err channel=2"},
      {cmd::SetEcho{true}, 4, "echo: ", "set echo: ", "EchoState(true)",
       "echo command failed (non-fatal) err"},
      {cmd::SubscribeChat{1}, 6, "subscribe chat: ", "", "", ""},
      {cmd::UnsubscribeChat{1}, 7, "unsubscribe chat: ", "", "", ""},
      {cmd::PostChat{1, 4, "hi"}, 8, "post chat: ", "", "", ""},
      {cmd::FetchHistory{1, 10, 50}, 9, "fetch chat history: ", "", "", ""},
      {cmd::EditChat{3, "x"}, 10, "edit chat: ", "", "", ""},
      {cmd::DeleteChat{3}, 11, "delete chat: ", "", "", ""},
      {cmd::CreateChannel{"new", ChannelKind::Threaded}, 12, "create channel: ", "", "", ""},
      {cmd::EditChannel{1, "n", ChannelKind::Voice}, 13, "edit channel: ", "", "", ""},
      {cmd::DeleteChannel{1}, 14, "delete channel: ", "", "", ""},
      {cmd::ReorderChannels{{1, 0}}, 15, "reorder channels: ", "", "", ""},
      {cmd::Kick{8}, 16, "kick: ", "", "", ""},
      {cmd::Ban{8}, 17, "ban: ", "", "", ""},
  };
  enum class Outcome { Works, Lost, NonFatal };
  for (const auto& c : cases) {
    for (Outcome outcome : {Outcome::Works, Outcome::Lost, Outcome::NonFatal}) {
      const std::string label =
          fmt::format("command {} outcome {}", c.command.index(), static_cast<int>(outcome));
      SessionHarness h;
      auto link = test::make_link(5);
      h.connects.push_back(link);
      if (outcome != Outcome::Works) {
        link->fail = [&, outcome](const protocol::ClientMessage& m) -> std::optional<ClientError> {
          if (m.index() != c.message) return std::nullopt;
          return outcome == Outcome::Lost ? stream_lost() : io_failure();
        };
      }
      log::Capture logs;
      auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await started(h));
        h.send(c.command);
        if (outcome != Outcome::Lost) {
          h.send(cmd::SetUserMuted{1, true});  // a marker: the command above was carried out
          co_await h.pause(30ms);
          h.send(cmd::Disconnect{});
        }
      });
      ASSERT_TRUE(end) << label;
      const auto events = names(h.seen);
      const std::string fail_text =
          (outcome == Outcome::Lost && !c.lost_prefix.empty() ? c.lost_prefix : c.failure) +
          (outcome == Outcome::Lost ? stream_lost().message() : io_failure().message());
      const auto has = [&](const std::string& e) {
        return std::find(events.begin(), events.end(), e) != events.end();
      };
      switch (outcome) {
        case Outcome::Works:
          EXPECT_EQ(link->sent_kinds(), (std::vector<std::size_t>{5, c.message, 3})) << label;
          if (!c.success_event.empty()) {
            EXPECT_TRUE(has(c.success_event)) << label;
          }
          EXPECT_TRUE(end->has_value()) << label;
          break;
        case Outcome::Lost:
          EXPECT_FALSE(has("Status(" + fail_text + ")")) << label;
          EXPECT_TRUE(has("Status(connection lost: " + fail_text + ")")) << label;
          EXPECT_TRUE(has("Reconnecting(1)")) << label;
          if (!c.success_event.empty()) {
            EXPECT_FALSE(has(c.success_event)) << label;
          }
          EXPECT_EQ(failure_detail(*end),
                    "Reconnect fehlgeschlagen nach Verbindungsabbruch: " + fail_text)
              << label;
          break;
        case Outcome::NonFatal: {
          EXPECT_TRUE(has("Status(" + fail_text + ")")) << label;
          // Only JoinVoice and SetEcho log their non-fatal failure, with the error's text.
          std::vector<std::string> warns;
          for (const auto& r : logs.records()) {
            if (r.level != log::Level::Warn || r.target != "voice_lumna::engine") continue;
            EXPECT_EQ(r.field("err"), io_failure().message()) << label;
            warns.push_back(r.message + " err" +
                            (r.field("channel").empty() ? "" : " channel=" + r.field("channel")));
          }
          EXPECT_EQ(warns, c.warn_log.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.warn_log})
              << label;
          EXPECT_FALSE(has("Reconnecting(1)")) << label;
          if (!c.success_event.empty()) {
            EXPECT_FALSE(has(c.success_event)) << label;
          }
          EXPECT_TRUE(end->has_value()) << label;
          break;
        }
      }
    }
  }
}

TEST(SessionCommands, LocalCommandsAndDevices) {
  SessionHarness h;
  h.bad_devices = {"nope"};
  auto link = test::make_link(5);
  h.connects.push_back(link);
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.send(cmd::JoinVoice{0});
    h.send(cmd::Connect{"10.0.0.9:1", "Other", std::nullopt});  // no effect at all
    h.send(cmd::SetTransmitMode{{PttMode::PushToTalk, 0.5f, 3}});
    h.send(cmd::PttPressed{true});
    h.send(cmd::SetInputDevice{std::string("nope")});
    h.send(cmd::SetOutputDevice{std::string("spk2")});
    h.send(cmd::SetInputDevice{std::string("mic2")});
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      auto* d = std::get_if<ev::InputDeviceInUse>(&e);
      return d && d->name == "mic2";
    }));
    // The new microphone feeds the gate (push-to-talk held).
    for (int i = 0; i < 3; ++i) h.feed(0.0f);
    EXPECT_TRUE(co_await h.wait_for([&] { return link->voice.size() == 3; }));
    h.send(cmd::Shutdown{});
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(**end, SessionEnd{true});
  EXPECT_EQ(h.connect_options.size(), 1u);
  EXPECT_EQ(transmit_settings(*h.state.capture), (TransmitSettings{PttMode::PushToTalk, 0.5f, 3}));
  EXPECT_TRUE(h.state.capture->ptt_pressed);
  EXPECT_EQ(h.state.input_device, std::optional<std::string>("mic2"));
  EXPECT_EQ(h.state.output_device, std::optional<std::string>("spk2"));
  const auto events = names(h.seen);
  const std::vector<std::string> devices(
      std::find(events.begin(), events.end(), "Status(input device: no input device named nope)"),
      events.end());
  EXPECT_EQ(devices, (std::vector<std::string>{"Status(input device: no input device named nope)",
                                               "OutputDeviceInUse(spk2)", "InputDeviceInUse(mic2)",
                                               "Speaking(5,true)"}));
  EXPECT_TRUE(link->closed);
}

// A key held while it is rebound or its global hotkey goes off never sees its release.
TEST(SessionCommands, RebindAndHotkeyOffReleaseTheHeldKey) {
  struct Case {
    EngineCommand command;
    bool held_after;
  };
  const std::vector<Case> cases = {
      {cmd::SetPttKey{"KeyQ"}, false},
      {cmd::SetGlobalHotkey{false}, false},
      {cmd::SetGlobalHotkey{true}, true},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    h.connects.push_back(test::make_link(5));
    std::optional<bool> held;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      h.send(cmd::PttPressed{true});
      h.send(c.command);
      h.send(cmd::SetEcho{true});  // a marker: the commands above were carried out
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::EchoState>));
      held = h.state.capture->ptt_pressed.load();
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(held, std::optional<bool>(c.held_after)) << c.command.index();
  }
}

TEST(SessionMessages, EveryServerMessageBecomesItsEvent) {
  protocol::ChatMessage msg{4, 1, std::nullopt, 7, "Bob", "hi", 100, std::nullopt, std::nullopt};
  protocol::UserInfo bob{7, "Bob", 2, 0, Presence::Online, std::nullopt};
  struct Case {
    protocol::ServerMessage message;
    std::optional<EngineEvent> event;
  };
  const std::vector<Case> cases = {
      {ps::Welcome{}, std::nullopt},
      {ps::ChannelState{0, {bob}}, ev::ChannelState{0, {bob}}},
      {ps::UserJoined{bob}, ev::UserJoined{bob}},
      {ps::UserLeft{7, 0}, ev::UserLeft{7, 0}},
      {ps::Pong{3}, std::nullopt},
      {ps::Error{protocol::ErrorCode::UnknownChannel, "no such channel"},
       ev::Status{"UnknownChannel: no such channel"}},
      {ps::PresenceChanged{7, Presence::Afk}, ev::PresenceChanged{7, Presence::Afk}},
      {ps::MessageHistory{1, {msg}, true}, ev::MessageHistory{1, {msg}, true}},
      {ps::MessagePosted{msg}, ev::MessagePosted{msg}},
      {ps::MessageEdited{4, 1, "b", 200}, ev::MessageEdited{4, 1, "b", 200}},
      {ps::MessageDeleted{4, 1, 300}, ev::MessageDeleted{4, 1, 300}},
      {ps::ChannelCreated{{2, "new", ChannelKind::Threaded}},
       ev::ChannelCreated{{2, "new", ChannelKind::Threaded}}},
      {ps::ChannelEdited{{2, "n", ChannelKind::Voice}},
       ev::ChannelEdited{{2, "n", ChannelKind::Voice}}},
      {ps::ChannelDeleted{2}, ev::ChannelDeleted{2}},
      {ps::ChannelsReordered{{1, 0}}, ev::ChannelsReordered{{1, 0}}},
      {ps::Kicked{"kicked by admin"},
       ev::Status{"Du wurdest vom Server entfernt: kicked by admin"}},
  };
  ASSERT_EQ(cases.size(), 16u);
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  std::vector<EngineEvent> expected;
  log::Capture logs;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.seen.clear();
    for (const auto& c : cases) {
      (void)link->server_tx.send(c.message);
      if (c.event) expected.push_back(*c.event);
    }
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      return test::is<ev::Status>(e) && std::get<ev::Status>(e).text.starts_with("Du wurdest");
    }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  std::vector<EngineEvent> got;
  for (auto& e : h.seen) {
    if (!test::is<ev::PacketRates>(e) && !test::is<ev::MicLevel>(e)) got.push_back(e);
  }
  EXPECT_EQ(got, expected);
  // Of all the messages, only the server's error is logged.
  std::vector<std::string> warnings;
  for (const auto& line : engine_lines(logs)) {
    if (line.starts_with("WARN ")) warnings.push_back(line);
  }
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{"WARN server error code=UnknownChannel message=no such channel"}));
}

// A sender the server no longer lists leaves the mixer and the speaking marks silently.
TEST(SessionMessages, ChannelStateAndUserLeftPruneTheMixerSilently) {
  for (bool prune : {false, true}) {
    SessionHarness h;
    auto link = test::make_link(5);
    h.connects.push_back(link);
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      auto encoder = client_core::new_voice_encoder();
      std::vector<float> tone(480, 0.2f);
      std::array<std::uint8_t, client_core::kMaxPacketBytes> buf{};
      for (std::uint32_t seq = 0; seq < 3; ++seq) {
        auto n = client_core::encode_voice_frame(*encoder, tone, buf);
        (void)link->voice_tx.send(protocol::VoicePacket{{buf.begin(), buf.begin() + *n}, 7, seq});
      }
      EXPECT_TRUE(
          co_await h.wait_event([](const EngineEvent& e) { return test::is<ev::Speaking>(e); }));
      if (prune) (void)link->server_tx.send(ps::ChannelState{0, {}});
      co_await h.pause(200ms);
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    const auto events = names(h.seen);
    const bool ended = std::find(events.begin(), events.end(), "Speaking(7,false)") != events.end();
    EXPECT_EQ(ended, !prune) << prune;
  }
}

// Made-up sender ids cost a bounded mixer: the 65th recent sender is not heard, and a sender
// that takes a quiet one's place ends that one's mark first.
TEST(SessionVoice, SixtyFourSendersAtMost) {
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  EngineClock::time_point now{std::chrono::hours(1000)};
  h.state.world.clock = [&now] { return now; };
  std::vector<std::string> speaking;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    auto encoder = client_core::new_voice_encoder();
    std::vector<float> tone(480, 0.2f);
    std::array<std::uint8_t, client_core::kMaxPacketBytes> buf{};
    auto n = client_core::encode_voice_frame(*encoder, tone, buf);
    const std::vector<std::uint8_t> payload(buf.begin(), buf.begin() + *n);
    // Sender 1000 talks for half a second, so the marks stay while the others arrive.
    for (std::uint32_t seq = 0; seq < 50; ++seq) {
      (void)link->voice_tx.send(protocol::VoicePacket{payload, 1000, seq});
    }
    for (std::uint32_t id = 1; id <= 63; ++id) {
      (void)link->voice_tx.send(protocol::VoicePacket{payload, id, 0});
    }
    (void)link->voice_tx.send(protocol::VoicePacket{payload, 65, 0});  // all heard just now
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      auto* s = std::get_if<ev::Speaking>(&e);
      return s && s->user_id == 63 && s->speaking;
    }));
    now += 1500ms;
    (void)link->voice_tx.send(protocol::VoicePacket{payload, 66, 0});
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      auto* s = std::get_if<ev::Speaking>(&e);
      return s && s->user_id == 66;
    }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  for (const auto& e : h.seen) {
    if (test::is<ev::Speaking>(e)) speaking.push_back(test::describe(e));
  }
  EXPECT_EQ(std::count_if(speaking.begin(), speaking.end(),
                          [](const std::string& s) { return s.starts_with("Speaking(65,"); }),
            0);
  auto joined = std::find(speaking.begin(), speaking.end(), "Speaking(66,true)");
  ASSERT_NE(joined, speaking.end());
  ASSERT_NE(joined, speaking.begin());
  // The sender whose place was taken (one of those heard 1.5 s ago) ends just before.
  const std::string& before = *(joined - 1);
  EXPECT_TRUE(before.ends_with(",false)")) << before;
  EXPECT_NE(before, "Speaking(66,false)");
}

TEST(SessionReconnect, FiveFailuresEndTheSession) {
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  for (int i = 0; i < 5; ++i)
    h.connects.push_back(ClientError::QuicStream{fmt::format("try {}", i)});
  log::Capture logs;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.seen.clear();
    link->end_control();
    co_return;
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(failure_detail(*end),
            "Reconnect fehlgeschlagen nach Verbindungsabbruch: control stream closed");
  auto events = names(h.seen);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "Status(connection lost: control stream closed)", "Reconnecting(1)",
                        "Reconnecting(2)", "Reconnecting(3)", "Reconnecting(4)", "Reconnecting(5)",
                        "ConnectionLost(quic stream: try 4)"}));
  EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms}));
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.target != "voice_lumna::engine") continue;
    if (r.message == "reconnect failed") {
      lines.push_back(fmt::format("{} {} {}", r.message, r.field("attempt"), r.field("err")));
    } else if (r.message == "reconnect attempt") {
      lines.push_back(fmt::format("{} {}/{}", r.message, r.field("attempt"), r.field("max")));
    } else if (r.message == "connection lost; entering reconnect") {
      lines.push_back(fmt::format("{} {}", r.message, r.field("reason")));
    }
  }
  std::vector<std::string> expected = {"connection lost; entering reconnect control stream closed"};
  for (int a = 1; a <= 5; ++a) {
    expected.push_back(fmt::format("reconnect attempt {}/5", a));
    expected.push_back(fmt::format("reconnect failed {} quic stream: try {}", a, a - 1));
  }
  EXPECT_EQ(lines, expected);
}

// Reconnect log lines: "connection lost; entering reconnect <reason>", "reconnect attempt
// <n>/<max>", "reconnect failed <n> <err>".
std::vector<std::string> reconnect_lines(const log::Capture& logs) {
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.target != "voice_lumna::engine") continue;
    if (r.message == "reconnect failed") {
      lines.push_back(fmt::format("{} {} {}", r.message, r.field("attempt"), r.field("err")));
    } else if (r.message == "reconnect attempt") {
      lines.push_back(fmt::format("{} {}/{}", r.message, r.field("attempt"), r.field("max")));
    } else if (r.message == "connection lost; entering reconnect") {
      lines.push_back(fmt::format("{} {}", r.message, r.field("reason")));
    }
  }
  return lines;
}

// A server that drops every new connection at once: each drop is a failed attempt, with its
// pause, and the fifth ends the session.
TEST(SessionReconnect, ConnectionsDroppedSoonAfterWelcomeAreFailedAttempts) {
  SessionHarness h;
  EngineClock::time_point now{std::chrono::hours(1000)};
  h.state.world.clock = [&now] { return now; };
  std::vector<std::shared_ptr<FakeLink>> links;
  for (std::uint32_t i = 0; i < 6; ++i) {
    links.push_back(test::make_link(5 + i));
    h.connects.push_back(links.back());
  }
  log::Capture logs;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.seen.clear();
    links[0]->end_control();
    for (std::size_t i = 1; i < links.size(); ++i) {
      EXPECT_TRUE(co_await h.wait_for([&] {
        return std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::Reconnected>) ==
               static_cast<long>(i);
      }));
      now += 9999ms;  // just short of ten seconds up
      if (i + 1 < links.size()) {
        links[i]->end_control();
      } else {
        links[i]->voice_tx = {};  // the last one ends another way
      }
    }
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(failure_detail(*end),
            "Reconnect fehlgeschlagen nach Verbindungsabbruch: control stream closed");
  std::vector<std::string> expected = {"Status(connection lost: control stream closed)"};
  for (std::uint32_t a = 1; a <= 5; ++a) {
    expected.push_back(fmt::format("Reconnecting({})", a));
    expected.push_back(fmt::format("Connected({})", 5 + a));
    expected.push_back("Reconnected");
    expected.push_back(fmt::format("PresenceChanged({},0)", 5 + a));
  }
  expected.push_back("ConnectionLost(voice channel closed)");
  EXPECT_EQ(names(h.seen), expected);
  EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms}));
  expected = {"connection lost; entering reconnect control stream closed"};
  for (int a = 1; a <= 5; ++a) {
    expected.push_back(fmt::format("reconnect attempt {}/5", a));
    expected.push_back(fmt::format("reconnect failed {} {}", a,
                                   a < 5 ? "control stream closed" : "voice channel closed"));
  }
  EXPECT_EQ(reconnect_lines(logs), expected);
  EXPECT_EQ(h.connect_options.size(), 6u);
}

// Only a connection that stayed up ten seconds counts as a success: the next loss starts over.
TEST(SessionReconnect, TenSecondsUpStartTheCountAgain) {
  struct Case {
    std::chrono::milliseconds up;
    bool brake;
  };
  for (const Case& c : {Case{9999ms, true}, Case{10000ms, false}, Case{60s, false}}) {
    SessionHarness h;
    EngineClock::time_point now{std::chrono::hours(1000)};
    h.state.world.clock = [&now] { return now; };
    auto first = test::make_link(5);
    auto second = test::make_link(6);
    h.connects.push_back(first);
    h.connects.push_back(ClientError::QuicStream{"refused"});
    h.connects.push_back(second);
    h.connects.push_back(test::make_link(7));
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      first->end_control();
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
      h.seen.clear();
      now += c.up;
      second->end_control();
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end) << c.up.count();
    const std::vector<std::string> brake = {"Reconnecting(3)", "Connected(7)", "Reconnected"};
    const std::vector<std::string> fresh = {"Status(connection lost: control stream closed)",
                                            "Reconnecting(1)", "Connected(7)", "Reconnected"};
    auto events = names(h.seen);
    events.resize(std::min(events.size(), (c.brake ? brake : fresh).size()));
    EXPECT_EQ(events, c.brake ? brake : fresh) << c.up.count();
    // The pause after the failed second attempt, then the one after the dropped connection.
    EXPECT_EQ(h.pauses, c.brake ? (std::vector<std::chrono::milliseconds>{500ms, 1000ms})
                                : (std::vector<std::chrono::milliseconds>{500ms}))
        << c.up.count();
  }
}

TEST(SessionReconnect, SuccessRestoresVoiceEchoChatAndPresenceWithoutStaleAudio) {
  SessionHarness h;
  auto first = test::make_link(5);
  auto second = test::make_link(1, "Ann", 1);  // a restarted server hands out ids from 1
  second->role = protocol::Role::Admin;
  h.connects.push_back(first);
  h.connects.push_back(ClientError::QuicHandshake{quic::Error{}});
  h.connects.push_back(second);
  set_transmit_settings(*h.state.capture, TransmitSettings{PttMode::AlwaysOn, 0.03f, 0});
  h.state.presence_manual = Presence::Dnd;
  h.connect_delay = 50ms;
  std::size_t backlog_sent = 0;
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.send(cmd::JoinVoice{0});
    h.send(cmd::SetEcho{true});
    h.send(cmd::SubscribeChat{1});
    h.send(cmd::SubscribeChat{0});  // not a threaded channel: dropped at the reconnect
    h.send(cmd::SetPresence{Presence::Online});
    h.feed(0.1f);  // own speaking mark
    auto encoder = client_core::new_voice_encoder();
    std::vector<float> tone(480, 0.2f);
    std::array<std::uint8_t, client_core::kMaxPacketBytes> buf{};
    auto n = client_core::encode_voice_frame(*encoder, tone, buf);
    (void)first->voice_tx.send(protocol::VoicePacket{{buf.begin(), buf.begin() + *n}, 9, 0});
    EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
      auto* s = std::get_if<ev::Speaking>(&e);
      return s && s->user_id == 9;
    }));
    EXPECT_TRUE(co_await h.wait_for([&] { return first->voice.size() == 1; }));
    h.seen.clear();
    first->end_control();
    // Frames captured while the session is away are never sent.
    EXPECT_TRUE(
        co_await h.wait_event([](const EngineEvent& e) { return test::is<ev::Reconnecting>(e); }));
    for (int i = 0; i < 30; ++i) h.feed(0.1f);
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
    // Once the session has taken every queued frame, whatever it sent of them is sent.
    EXPECT_TRUE(co_await h.wait_for([&] { return h.frames.size() == 0; }));
    backlog_sent = second->voice.size();
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->has_value());
  auto events = names(h.seen);
  const std::vector<std::string> head(events.begin(),
                                      events.begin() + std::min<std::size_t>(events.size(), 8));
  EXPECT_EQ(head, (std::vector<std::string>{"Speaking(9,false)", "Speaking(5,false)",
                                            "Status(connection lost: control stream closed)",
                                            "Reconnecting(1)", "Reconnecting(2)", "Connected(1)",
                                            "Reconnected", "PresenceChanged(1,0)"}));
  for (const auto& e : h.seen) {
    if (auto* c = std::get_if<ev::Connected>(&e)) {
      EXPECT_EQ(c->role, protocol::Role::Admin);
    }
  }
  // JoinChannel, SetEcho, SubscribeChat for the threaded channel, SetPresence, Goodbye.
  EXPECT_EQ(second->sent_kinds(), (std::vector<std::size_t>{1, 4, 6, 5, 3}));
  EXPECT_EQ(std::get<pc::SubscribeChat>(second->sent[2]).channel_id, 1);
  EXPECT_EQ(std::get<pc::SetPresence>(second->sent[3]).presence, Presence::Online);
  EXPECT_EQ(backlog_sent, 0u);
}

TEST(SessionEnd, DisconnectAndShutdownEndInOrder) {
  for (bool shutdown : {false, true}) {
    SessionHarness h;
    auto link = test::make_link(5);
    h.connects.push_back(link);
    log::Capture logs;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      if (shutdown) {
        h.send(cmd::Shutdown{});
      } else {
        h.send(cmd::Disconnect{});
      }
      h.send(cmd::PostChat{1, std::nullopt, "after the end"});  // never carried out
      co_return;
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(**end, SessionEnd{shutdown});
    EXPECT_EQ(link->sent_kinds(), (std::vector<std::size_t>{5, 3}));
    EXPECT_TRUE(link->closed);
    EXPECT_TRUE(
        logs.contains(log::Level::Info, "voice_lumna::engine", "session disconnecting on request"));
    // The command channel outlives the session: its wake-up goes with the session.
    EXPECT_EQ(h.state.commands.wakeups_attached(), 0u);
  }
}

// Disconnect and Shutdown cut a hanging attempt or a pause short; the commands before them go
// with the session, and nothing reaches a server.
TEST(SessionEnd, StopWhileConnectingOrReconnecting) {
  enum class Phase { FirstAttempt, ReconnectAttempt, ReconnectPause };
  struct Case {
    const char* label;
    Phase phase;
    bool shutdown;
  };
  const std::vector<Case> cases = {
      {"disconnect, first attempt", Phase::FirstAttempt, false},
      {"shutdown, first attempt", Phase::FirstAttempt, true},
      {"disconnect, reconnect attempt", Phase::ReconnectAttempt, false},
      {"shutdown, reconnect attempt", Phase::ReconnectAttempt, true},
      {"disconnect, reconnect pause", Phase::ReconnectPause, false},
      {"shutdown, reconnect pause", Phase::ReconnectPause, true},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    auto first = test::make_link(5);
    auto second = test::make_link(6);
    switch (c.phase) {
      case Phase::FirstAttempt:
        h.connect_delays = {60s};
        h.connects.push_back(first);
        break;
      case Phase::ReconnectAttempt:
        h.connect_delays = {0ms, 60s};
        h.connects.push_back(first);
        h.connects.push_back(second);
        break;
      case Phase::ReconnectPause:
        h.pause_length = 60s;
        h.connects.push_back(first);
        h.connects.push_back(ClientError::QuicStream{"refused"});
        h.connects.push_back(second);
        break;
    }
    log::Capture logs;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      if (c.phase == Phase::FirstAttempt) {
        EXPECT_TRUE(co_await h.wait_for([&] { return h.connect_options.size() == 1; }));
      } else {
        EXPECT_TRUE(co_await started(h));
        first->end_control();
        EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnecting>));
        if (c.phase == Phase::ReconnectPause) {
          EXPECT_TRUE(co_await h.wait_for([&] { return h.pauses.size() == 1; }));
        }
      }
      h.send(cmd::PostChat{1, std::nullopt, "before the stop"});
      h.send(cmd::JoinVoice{0});
      if (c.shutdown) {
        h.send(cmd::Shutdown{});
      } else {
        h.send(cmd::Disconnect{});
      }
    });
    ASSERT_TRUE(end) << c.label;
    ASSERT_TRUE(end->has_value()) << c.label;
    EXPECT_EQ(**end, SessionEnd{c.shutdown}) << c.label;
    // The lost connection got nothing after the loss, not even Goodbye.
    EXPECT_FALSE(first->closed) << c.label;
    for (const auto& m : first->sent) {
      EXPECT_FALSE(std::holds_alternative<pc::PostMessage>(m)) << c.label;
    }
    EXPECT_TRUE(second->sent.empty()) << c.label;
    EXPECT_TRUE(
        logs.contains(log::Level::Info, "voice_lumna::engine", "session disconnecting on request"))
        << c.label;
    EXPECT_EQ(h.state.commands.wakeups_attached(), 0u) << c.label;
  }
}

// Runs what is ready on the loop and nothing that waits for time to pass.
void settle(asio::io_context& io) {
  while (io.poll() > 0) {
  }
  io.restart();
}

// A name lookup that never answers.
asio::awaitable<LookupResult> unanswered_lookup(bool& asked) {
  asked = true;
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::unexpected(std::string("not answered"));
}

// Wherever the session waits before its loop runs, and while it reconnects, a Disconnect or
// Shutdown is taken before the session's clock has moved 50 ms. Nothing here waits for real
// time: the attempts and pauses never end by themselves, and after the stop the test runs only
// what is ready, moving the session's clock a millisecond at a time. The commands before the
// stop go with the session.
TEST(SessionEnd, StopIsTakenWithin50MillisecondsOfTheSessionClock) {
  enum class Phase { Lookup, FirstAttempt, DeviceOpening, ReconnectAttempt, ReconnectPause };
  struct Case {
    const char* label;
    Phase phase;
    bool shutdown;
  };
  const std::vector<Case> cases = {
      {"disconnect, name lookup", Phase::Lookup, false},
      {"shutdown, name lookup", Phase::Lookup, true},
      {"disconnect, first attempt", Phase::FirstAttempt, false},
      {"shutdown, first attempt", Phase::FirstAttempt, true},
      {"disconnect, device opening", Phase::DeviceOpening, false},
      {"shutdown, device opening", Phase::DeviceOpening, true},
      {"disconnect, reconnect attempt", Phase::ReconnectAttempt, false},
      {"shutdown, reconnect attempt", Phase::ReconnectAttempt, true},
      {"disconnect, reconnect pause", Phase::ReconnectPause, false},
      {"shutdown, reconnect pause", Phase::ReconnectPause, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool asked = false;
    SessionHarness h;
    EngineClock::time_point now{std::chrono::hours(1000)};
    h.state.world.clock = [&now] { return now; };
    // Only after a failed check: a session still running must end before the harness goes.
    struct Finish {
      SessionHarness& h;
      EngineClock::time_point& now;
      ~Finish() {
        for (int i = 0; i < 500 && !h.end; ++i) {
          now += 20ms;
          h.io.run_for(20ms);
        }
      }
    } finish{h, now};
    h.state.echo = true;  // a connection set-up sends SetEcho
    auto stop = [&] {
      h.send(cmd::PostChat{1, std::nullopt, "before the stop"});
      if (c.shutdown) {
        h.send(cmd::Shutdown{});
      } else {
        h.send(cmd::Disconnect{});
      }
    };
    auto first = test::make_link(5);
    auto second = test::make_link(6);
    cmd::Connect connect = kConnect;
    switch (c.phase) {
      case Phase::Lookup:
        connect.server = "unknown-host:5050";
        h.state.world.lookup = [&asked](std::string, std::string) {
          return unanswered_lookup(asked);
        };
        break;
      case Phase::FirstAttempt:
        h.connect_delays = {std::chrono::hours(1)};
        h.connects.push_back(first);
        break;
      case Phase::DeviceOpening:
        h.connects.push_back(first);
        // Opening a device blocks the loop; the user's clicks meanwhile wait in the channel.
        h.state.world.open_capture =
            [&stop, open = h.state.world.open_capture](const std::optional<std::string>& name) {
              stop();
              return open(name);
            };
        break;
      case Phase::ReconnectAttempt:
        h.connect_delays = {0ms, std::chrono::hours(1)};
        h.connects.push_back(first);
        h.connects.push_back(second);
        break;
      case Phase::ReconnectPause:
        h.pause_length = std::chrono::hours(1);
        h.connects.push_back(first);
        h.connects.push_back(ClientError::QuicStream{"refused"});
        h.connects.push_back(second);
        break;
    }
    h.start(connect);
    settle(h.io);
    if (c.phase == Phase::ReconnectAttempt || c.phase == Phase::ReconnectPause) {
      h.drain_events();
      ASSERT_TRUE(std::any_of(h.seen.begin(), h.seen.end(), test::is<ev::OutputDeviceInUse>));
      first->end_control();
      settle(h.io);
    }
    switch (c.phase) {
      case Phase::Lookup:
        ASSERT_TRUE(asked);
        break;
      case Phase::FirstAttempt:
        ASSERT_EQ(h.connect_options.size(), 1u);
        break;
      case Phase::DeviceOpening:
        break;  // stopped from inside the opening
      case Phase::ReconnectAttempt:
        ASSERT_EQ(h.connect_options.size(), 2u);
        break;
      case Phase::ReconnectPause:
        ASSERT_EQ(h.pauses.size(), 1u);
        break;
    }
    if (c.phase != Phase::DeviceOpening) stop();
    const auto stopped_at = now;
    for (;;) {
      settle(h.io);
      if (h.end || now - stopped_at >= 50ms) break;
      now += 1ms;
    }
    EXPECT_TRUE(h.end) << "still running 50 ms after the stop";
    if (h.end) {
      ASSERT_TRUE(h.end->has_value());
      EXPECT_EQ(**h.end, SessionEnd{c.shutdown});
    }
    for (const auto& m : first->sent) EXPECT_FALSE(std::holds_alternative<pc::PostMessage>(m));
    EXPECT_TRUE(second->sent.empty());
    if (c.phase == Phase::DeviceOpening) {
      // The forced presence, then Goodbye on the connection still up: no set-up (SetEcho).
      EXPECT_EQ(first->sent_kinds(), (std::vector<std::size_t>{5, 3}));
    } else {
      EXPECT_FALSE(first->closed);
    }
  }
}

// Without a stop, commands taken while reconnecting are carried out afterwards, in order.
TEST(SessionReconnect, CommandsDuringAReconnectWaitForIt) {
  SessionHarness h;
  auto first = test::make_link(5);
  auto second = test::make_link(6);
  h.connect_delays = {0ms, 300ms};
  h.connects.push_back(first);
  h.connects.push_back(second);
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    first->end_control();
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnecting>));
    h.send(cmd::PostChat{1, std::nullopt, "one"});
    h.send(cmd::JoinVoice{0});
    h.send(cmd::PostChat{1, std::nullopt, "two"});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::JoinedVoice>));
    h.send(cmd::PostChat{1, std::nullopt, "three"});
    EXPECT_TRUE(co_await h.wait_for([&] { return second->sent.size() >= 5; }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  // SetPresence of the set-up, then the three posts and the join in their order, Goodbye.
  EXPECT_EQ(second->sent_kinds(), (std::vector<std::size_t>{5, 8, 1, 8, 8, 3}));
  EXPECT_EQ(std::get<pc::PostMessage>(second->sent[1]).body, "one");
  EXPECT_EQ(std::get<pc::PostMessage>(second->sent[3]).body, "two");
  EXPECT_EQ(std::get<pc::PostMessage>(second->sent[4]).body, "three");
}

// The statistics come once a second of the session's clock, each counting only its own second.
TEST(SessionStats, PacketRatesOnceASecond) {
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  EngineClock::time_point now{std::chrono::hours(1000)};
  h.state.world.clock = [&now] { return now; };
  set_transmit_settings(*h.state.capture, TransmitSettings{PttMode::AlwaysOn, 0.03f, 0});
  const auto rates = [&h] {
    std::vector<ev::PacketRates> out;
    for (const auto& e : h.seen) {
      if (auto* r = std::get_if<ev::PacketRates>(&e)) out.push_back(*r);
    }
    return out;
  };
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.send(cmd::JoinVoice{0});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::JoinedVoice>));
    for (int i = 0; i < 4; ++i) h.feed(0.0f);
    EXPECT_TRUE(co_await h.wait_for([&] { return link->voice.size() == 4; }));
    for (std::size_t second = 1; second <= 3; ++second) {
      now += 999ms;
      // Each marker is taken at the start of a pass, after the pass before has looked at its
      // ticks: the third comes after two whole passes at this time, enough for every due tick.
      for (long marker = 1; marker <= 3; ++marker) {
        h.send(cmd::SetEcho{true});
        const auto seen_all = [&] {
          return std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::EchoState>) ==
                 static_cast<long>(3 * (second - 1)) + marker;
        };
        EXPECT_TRUE(co_await h.wait_for(seen_all));
      }
      EXPECT_EQ(rates().size(), second - 1) << "a report before its second was up";
      now += 1ms;
      EXPECT_TRUE(co_await h.wait_for([&] { return rates().size() == second; })) << second;
    }
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(rates(), (std::vector<ev::PacketRates>{{4, 0}, {0, 0}, {0, 0}}));
}

// The chat subscriptions a reconnect restores: every SubscribeChat counts whatever its send did
// (a non-fatal failure, a lost connection); UnsubscribeChat and a deleted channel take theirs out.
// No command after the one that found the loss reaches the lost connection.
TEST(SessionReconnect, ResubscribesTheChannelsStillSubscribed) {
  SessionHarness h;
  auto first = test::make_link(5);
  auto second = test::make_link(6);
  for (auto* link : {&first, &second}) {
    (*link)->channels = {{0, "general", ChannelKind::Voice},
                         {1, "a", ChannelKind::Threaded},
                         {2, "b", ChannelKind::Threaded},
                         {3, "c", ChannelKind::Threaded},
                         {4, "d", ChannelKind::Threaded}};
  }
  first->fail = [](const protocol::ClientMessage& m) -> std::optional<ClientError> {
    const auto* sub = std::get_if<pc::SubscribeChat>(&m);
    if (sub && sub->channel_id == 1) return io_failure();
    if (sub && sub->channel_id == 4) return ClientError::Closed{};
    return std::nullopt;
  };
  h.connects.push_back(first);
  h.connects.push_back(second);
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.send(cmd::SubscribeChat{1});
    h.send(cmd::SubscribeChat{2});
    h.send(cmd::SubscribeChat{3});
    h.send(cmd::UnsubscribeChat{2});
    (void)first->server_tx.send(ps::ChannelDeleted{3});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::ChannelDeleted>));
    EXPECT_TRUE(co_await h.wait_for([&] { return first->sent.size() == 4; }));
    h.send(cmd::SubscribeChat{4});
    h.send(cmd::PostChat{1, std::nullopt, "after the loss"});
    EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
    EXPECT_TRUE(co_await h.wait_for([&] {
      return std::ranges::any_of(second->sent, [](const protocol::ClientMessage& m) {
        return std::holds_alternative<pc::PostMessage>(m);
      });
    }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->has_value());
  EXPECT_TRUE(std::ranges::none_of(first->sent, [](const protocol::ClientMessage& m) {
    return std::holds_alternative<pc::PostMessage>(m);
  }));
  std::vector<std::uint8_t> resubscribed;
  for (const auto& m : second->sent) {
    if (const auto* sub = std::get_if<pc::SubscribeChat>(&m))
      resubscribed.push_back(sub->channel_id);
  }
  EXPECT_EQ(resubscribed, (std::vector<std::uint8_t>{1, 4}));
  const auto events = names(h.seen);
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "Status(connection lost: subscribe chat: " +
                          ClientError{ClientError::Closed{}}.message() + ")"),
            events.end());
}

// Voice goes out only after a JoinVoice whose send succeeded, and stays on when the rejoin of a
// reconnect fails; a failed voice send loses nothing.
TEST(SessionVoice, InVoiceOnlyAfterASuccessfulJoin) {
  struct Case {
    const char* label;
    bool join_fails;
    bool reconnect_with_failed_rejoin;
    bool voice_send_fails;
    std::size_t sent;  // of 10 frames, on the last connection
  };
  const std::vector<Case> cases = {
      {"join refused by the send", true, false, false, 0},
      {"joined", false, false, false, 10},
      {"rejoin fails", false, true, false, 10},
      {"voice send fails", false, false, true, 0},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    auto first = test::make_link(5);
    auto second = test::make_link(6);
    if (c.join_fails) {
      first->fail = [](const protocol::ClientMessage& m) -> std::optional<ClientError> {
        if (std::holds_alternative<pc::JoinChannel>(m)) return io_failure();
        return std::nullopt;
      };
    }
    second->fail = [](const protocol::ClientMessage& m) -> std::optional<ClientError> {
      if (std::holds_alternative<pc::JoinChannel>(m)) return io_failure();
      return std::nullopt;
    };
    if (c.voice_send_fails) first->voice_fail = ClientError::Closed{};
    h.connects.push_back(first);
    h.connects.push_back(second);
    set_transmit_settings(*h.state.capture, TransmitSettings{PttMode::AlwaysOn, 0.03f, 0});
    log::Capture logs;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      h.send(cmd::JoinVoice{0});
      EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
        return test::is<ev::JoinedVoice>(e) || test::is<ev::Status>(e);
      })) << c.label;
      if (c.reconnect_with_failed_rejoin) {
        first->end_control();
        EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>)) << c.label;
      }
      h.seen.clear();
      for (int i = 0; i < 10; ++i) h.feed(0.0f);
      // MicLevel comes with the 10th frame, whatever the gate says.
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::MicLevel>)) << c.label;
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end) << c.label;
    EXPECT_TRUE(end->has_value()) << c.label;
    const auto& last = c.reconnect_with_failed_rejoin ? second : first;
    EXPECT_EQ(last->voice.size(), c.sent) << c.label;
    EXPECT_EQ(h.connect_options.size(), c.reconnect_with_failed_rejoin ? 2u : 1u) << c.label;
    // Each failed voice send leaves one TRACE line, with the error's text.
    std::size_t failed_sends = 0;
    for (const auto& r : logs.records()) {
      if (r.target != "voice_lumna::engine" || r.message != "voice send failed (non-fatal)")
        continue;
      EXPECT_EQ(r.level, log::Level::Trace) << c.label;
      EXPECT_EQ(r.field("err"), ClientError{ClientError::Closed{}}.message()) << c.label;
      ++failed_sends;
    }
    EXPECT_EQ(failed_sends, c.voice_send_fails ? 10u : 0u) << c.label;
  }
}

// A sender's volume lives in the mixer until the server no longer lists the sender.
TEST(SessionMessages, VolumeHoldsUntilTheSenderIsPruned) {
  const std::vector<protocol::ServerMessage> prunes = {ps::ChannelState{0, {}}, ps::UserLeft{7, 0}};
  for (const auto& prune : prunes) {
    SessionHarness h;
    auto link = test::make_link(5);
    h.connects.push_back(link);
    float heard_muted = -1.0f;
    bool heard_after = false;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      auto encoder = client_core::new_voice_encoder();
      std::vector<float> tone(480);
      for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * i);
      std::array<std::uint8_t, client_core::kMaxPacketBytes> buf{};
      const auto speak = [&](std::uint32_t from_seq) {
        for (std::uint32_t seq = from_seq; seq < from_seq + 5; ++seq) {
          auto n = client_core::encode_voice_frame(*encoder, tone, buf);
          (void)link->voice_tx.send(protocol::VoicePacket{{buf.begin(), buf.begin() + *n}, 7, seq});
        }
      };
      // The loudest sample the mix ticks have queued since the last look.
      const auto loudest_queued = [&] {
        std::vector<float> out(h.playback_queues[0]->size());
        h.playback_queues[0]->fill(out, 1);
        float m = 0.0f;
        for (float x : out) m = std::max(m, std::abs(x));
        return m;
      };
      h.send(cmd::SetUserVolume{7, 0.0f});
      EXPECT_TRUE(co_await h.wait_for([&] { return h.commands.size() == 0; }));
      speak(0);
      EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
        auto* s = std::get_if<ev::Speaking>(&e);
        return s && s->user_id == 7 && !s->speaking;
      }));
      heard_muted = loudest_queued();
      (void)link->server_tx.send(prune);
      EXPECT_TRUE(co_await h.wait_event([](const EngineEvent& e) {
        return test::is<ev::ChannelState>(e) || test::is<ev::UserLeft>(e);
      }));
      // The volume went with the sender: what it sends next is heard.
      speak(5);
      heard_after = co_await h.wait_for([&] { return loudest_queued() > 0.05f; });
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(heard_muted, 0.0f) << prune.index();
    EXPECT_TRUE(heard_after) << prune.index();
  }
}

// The named device is kept as the preference even when it cannot be opened.
TEST(SessionCommands, UnusableDeviceStaysThePreference) {
  SessionHarness h;
  h.bad_devices = {"nope"};
  h.connects.push_back(test::make_link(5));
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.send(cmd::SetInputDevice{std::string("nope")});
    h.send(cmd::SetOutputDevice{std::string("nope")});
    EXPECT_TRUE(co_await h.wait_for(
        [&] { return std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::Status>) == 2; }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(h.state.input_device, std::optional<std::string>("nope"));
  EXPECT_EQ(h.state.output_device, std::optional<std::string>("nope"));
}

// Pressing the push-to-talk key is activity; releasing it is not.
TEST(SessionCommands, PttPressIsActivity) {
  for (bool pressed : {true, false}) {
    SessionHarness h;
    EngineClock::time_point now{std::chrono::hours(1000)};
    h.state.world.clock = [&now] { return now; };
    h.connects.push_back(test::make_link(5));
    EngineClock::time_point before{};
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      before = h.state.last_activity;
      now += 1h;
      h.send(cmd::PttPressed{pressed});
      h.send(cmd::SetEcho{true});  // a marker: the command above was carried out
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::EchoState>));
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(h.state.last_activity, pressed ? now : before) << pressed;
  }
}

// No source starves the others: server messages queued behind a pile of captured frames are
// handled while the frames are still being taken.
TEST(SessionVoice, QueuedFramesDoNotHoldUpServerMessages) {
  SessionHarness h;
  auto link = test::make_link(5);
  h.connects.push_back(link);
  auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await started(h));
    h.seen.clear();
    for (int i = 0; i < 300; ++i) h.feed(0.0f);
    (void)link->server_tx.send(ps::ChannelDeleted{1});
    EXPECT_TRUE(co_await h.wait_for(
        [&] { return std::count_if(h.seen.begin(), h.seen.end(), test::is<ev::MicLevel>) == 30; }));
    h.send(cmd::Disconnect{});
  });
  ASSERT_TRUE(end);
  const auto deleted = std::find_if(h.seen.begin(), h.seen.end(), test::is<ev::ChannelDeleted>);
  ASSERT_NE(deleted, h.seen.end());
  // A MicLevel per ten frames: the message came before a third of the frames was taken.
  EXPECT_LT(std::count_if(h.seen.begin(), deleted, test::is<ev::MicLevel>), 10);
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
  EXPECT_EQ(reports(*sink), (std::vector<std::string>{"log/info connected as Ann#7 (role=Admin)"}));
  std::vector<telemetry::Event> metrics;
  for (const auto& e : sink->events) {
    if (e.kind == telemetry::EventKind::Metric) metrics.push_back(e);
  }
  ASSERT_GE(metrics.size(), 2u);
  const std::pair<const char*, double> want[] = {{"client.packets_sent_per_s", 0.0},
                                                 {"client.packets_recv_per_s", 0.0}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(metrics[i].message, std::optional<std::string>(want[i].first)) << i;
    EXPECT_FALSE(metrics[i].level) << i;
    const std::map<std::string, telemetry::JsonValue> data = {
        {"value", telemetry::JsonValue(want[i].second)}};
    EXPECT_EQ(metrics[i].data, data) << i;
  }
}

// A reconnect reports each step to telemetry and the log, with the session's own texts: the
// loss, each attempt and its failure, the success, and the rejoin, echo resync and resubscribe
// of the new connection, which either work or fail.
TEST(SessionTelemetry, ReconnectReportsEachStep) {
  const std::string io = io_failure().message();
  struct Case {
    const char* label;
    bool resync_fails;
    std::vector<std::string> reports;  // after the connection's own report
    std::vector<std::string> lines;    // after the connection's own line
  };
  const std::vector<std::string> common_reports = {
      "error/error connection lost: control stream closed",
      "log/info reconnect attempt 1/5",
      "log/warn reconnect attempt 1 failed: quic stream: refused",
      "log/info reconnect attempt 2/5",
      "log/info reconnect ok on attempt 2",
  };
  const std::vector<std::string> common_lines = {
      "WARN connection lost; entering reconnect reason=control stream closed",
      "INFO reconnect attempt attempt=1 max=5",
      "WARN reconnect failed err=quic stream: refused attempt=1",
      "INFO reconnect attempt attempt=2 max=5",
      "INFO reconnect ok attempt=2",
  };
  const std::vector<Case> cases = {
      {"the new connection takes everything",
       false,
       {"log/info rejoined channel 0"},
       {"INFO rejoined channel after reconnect channel=0"}},
      {"the new connection refuses everything",
       true,
       {"log/warn rejoin 0 failed: " + io, "log/warn echo resync failed: " + io,
        "log/warn resubscribe 1 failed: " + io},
       {"WARN rejoin failed err=" + io + " channel=0", "WARN echo resync failed err=" + io,
        "WARN resubscribe failed err=" + io + " channel=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const vl::test::TempDir dir("vl-session-telemetry");
    SessionHarness h;
    auto sink = record_telemetry(h, dir);
    auto first = test::make_link(5);
    auto second = test::make_link(6);
    if (c.resync_fails) {
      second->fail = [](const protocol::ClientMessage& m) -> std::optional<ClientError> {
        if (std::holds_alternative<pc::SetPresence>(m) || std::holds_alternative<pc::Goodbye>(m))
          return std::nullopt;
        return io_failure();
      };
    }
    h.connects.push_back(first);
    h.connects.push_back(ClientError::QuicStream{"refused"});
    h.connects.push_back(second);
    log::Capture logs;
    auto end = h.run(kConnect, [&](SessionHarness& h) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await started(h));
      h.send(cmd::JoinVoice{0});
      h.send(cmd::SetEcho{true});
      h.send(cmd::SubscribeChat{1});
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::EchoState>));
      EXPECT_TRUE(co_await h.wait_for([&] { return first->sent.size() == 4; }));
      first->end_control();
      EXPECT_TRUE(co_await h.wait_event(test::is<ev::Reconnected>));
      // The set-up after a reconnect ends with the presence it sends again.
      EXPECT_TRUE(co_await h.wait_for([&] {
        return std::ranges::any_of(second->sent, [](const protocol::ClientMessage& m) {
          return std::holds_alternative<pc::SetPresence>(m);
        });
      }));
      const std::size_t want = 1 + common_reports.size() + c.reports.size();
      EXPECT_TRUE(co_await h.wait_for([&] { return reports(*sink).size() >= want; }));
      h.send(cmd::Disconnect{});
    });
    ASSERT_TRUE(end);
    std::vector<std::string> want_reports = {"log/info connected as Ann#1 (role=Member)"};
    want_reports.insert(want_reports.end(), common_reports.begin(), common_reports.end());
    want_reports.insert(want_reports.end(), c.reports.begin(), c.reports.end());
    EXPECT_EQ(reports(*sink), want_reports);
    std::vector<std::string> want_lines = {
        "INFO connected to 127.0.0.1:5050 user_id=5 display=Ann#1 role=Member"};
    want_lines.insert(want_lines.end(), common_lines.begin(), common_lines.end());
    want_lines.insert(want_lines.end(), c.lines.begin(), c.lines.end());
    want_lines.push_back("INFO session disconnecting on request");
    EXPECT_EQ(engine_lines(logs), want_lines);
  }
}

}  // namespace
}  // namespace vl::engine
