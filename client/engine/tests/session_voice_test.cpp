// The session's voice path against a scripted connection: the transmit gate, the mixer and its
// senders, the mix tick against the playback device, and the packet rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "support/session_fixture.hpp"
#include "vl/runtime/log.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using client_core::ClientError;
using test::io_failure;
using test::kConnect;
using test::SessionHarness;
using test::started;
namespace pc = protocol::client;
namespace ps = protocol::server;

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
    if (c.muted)
      h.state.settings.presence_manual = Presence::Dnd;  // the start's presence update mutes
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
    test::ToneEncoder voice(test::sine_frame());
    for (std::uint32_t seq = 0; seq < 5; ++seq) {
      for (std::uint32_t sender : {7u, 9u}) {
        (void)link->voice_tx.send(protocol::VoicePacket{voice.next(), sender, seq});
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
      // Stamped on the queue's clock, which the session makes its own: `now` is `ms` here.
      queue->fill(out, 1, queue->stamp());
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
    EngineSettings headset = h.state.settings;
    headset.output_device = "headset";
    h.send(cmd::ApplySettings{headset});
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
    const std::vector<std::uint8_t> payload =
        test::ToneEncoder(std::vector<float>(480, 0.2f)).next();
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

}  // namespace
}  // namespace vl::engine
