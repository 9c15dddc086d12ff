// Two sessions through the real server library on loopback: they talk and chat, survive a
// server restart with their new identity and chat subscription, and end in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <cmath>
#include <optional>
#include <vector>

#include "support/alsa_fixture.hpp"
#include "support/session_fixture.hpp"
#include "vl/runtime/run.hpp"
#include "vl/server/server.hpp"
#include "vl/server/tls.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test::SessionHarness;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Starts a server on loopback and returns it, or records the failure and returns nothing. The
// callers then leave with co_return, because gtest's ASSERT macros use a plain return, which a
// coroutine doesn't allow. Port 0 lets the system choose a free port, and the bound address tells
// which one it was.
asio::awaitable<std::optional<server::RunningServer>> start_server(asio::io_context& io,
                                                                   std::uint16_t control_port,
                                                                   std::uint16_t voice_port) {
  server::ServerConfig config;
  config.control_addr = udp::endpoint(kLoopback, control_port);
  config.voice_addr = udp::endpoint(kLoopback, voice_port);
  config.default_channels = server::default_channel_seeds();
  // The database lives in memory only, so a server started later knows nothing of the users and
  // messages of an earlier one.
  config.db_path = ":memory:";
  auto started = co_await server::run_server(io, std::move(config),
                                             telemetry::TelemetryClient::disabled(), false);
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  if (!started) co_return std::nullopt;
  co_return std::move(*started);
}

// A 440 Hz tone frame at `phase` (in samples).
audio::Frame tone(std::size_t phase) {
  // 480 samples are 10 ms at 48 kHz. Passing i * 480 as the phase of frame i continues the sine
  // where the last frame ended, without a jump at the border.
  audio::Frame f(480);
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(phase + i) / 48000.0f);
  }
  return f;
}

// Takes as many samples as the queue holds and returns their highest absolute value. An empty
// queue gives 0.
float loudest_queued(audio::PlaybackQueue& queue) {
  std::vector<float> out(queue.size());
  queue.fill(out, 1);
  float peak = 0.0f;
  for (float x : out) peak = std::max(peak, std::fabs(x));
  return peak;
}

// The last Connected wins, so after a reconnect this is the id given by the new server. Without
// any Connected in `seen` it is 0, so it has to be read before a test clears the events.
std::uint32_t own_id(const SessionHarness& h) {
  std::uint32_t id = 0;
  for (const auto& e : h.seen) {
    if (auto* c = std::get_if<ev::Connected>(&e)) id = c->identity.user_id;
  }
  return id;
}

// Installs the server's crypto provider before a test starts a server, and owns the one io_context
// on which the server and both sessions run.
class SessionServerTest : public ::testing::Test {
 protected:
  SessionServerTest() { server::install_server_crypto_provider(); }
  asio::io_context io_;
};

// Ann speaks and writes to Bob, the server is replaced by a fresh one on the same ports, and then
// Bob speaks to Ann. After the restart the script sends no new join or subscribe, so whatever
// still arrives depends on what the sessions restored themselves.
TEST_F(SessionServerTest, TwoEnginesTalkChatAndSurviveARestart) {
  SessionHarness ann(&io_);
  SessionHarness bob(&io_);
  for (auto* h : {&ann, &bob}) h->real_connect = true;
  set_transmit_settings(*ann.state.capture, TransmitSettings{PttMode::AlwaysOn, 0.03f, 0});
  // Bob stays silent until his key is pressed in the last part, so in the first part Ann is the
  // only speaker.
  set_transmit_settings(*bob.state.capture, TransmitSettings{PttMode::PushToTalk, 0.03f, 0});

  auto body = [&]() -> asio::awaitable<void> {
    auto server = co_await start_server(io_, 0, 0);
    if (!server) co_return;
    // Kept from the first server because the second must be bound to the same ports, the only ones
    // the sessions know.
    const auto control = server->bound_control_addr();
    const auto voice = server->bound_voice_addr();
    const std::string address = fmt::format("127.0.0.1:{}", control.port());
    ann.start({address, "Ann", std::nullopt});
    bob.start({address, "Bob", std::nullopt});
    for (auto* h : {&ann, &bob}) {
      // Marks the end of a session's start. Its Connected has been seen by then, so own_id below
      // finds an id.
      EXPECT_TRUE(co_await h->wait_event(test::is<ev::OutputDeviceInUse>));
      h->send(cmd::JoinVoice{0});
      h->send(cmd::SubscribeChat{1});
    }
    const std::uint32_t ann_id = own_id(ann);
    // Bob only listens: W1's first datagram lets the relay reach him anyway.
    for (std::size_t i = 0; i < 50; ++i) {
      // Fed at the pace of a real microphone, one 10 ms frame every 10 ms, which makes half a
      // second of speech.
      ann.frames.send(tone(i * 480));
      co_await ann.pause(10ms);
    }
    EXPECT_TRUE(co_await bob.wait_event([&](const EngineEvent& e) {
      auto* s = std::get_if<ev::Speaking>(&e);
      return s && s->user_id == ann_id && s->speaking;
    }));
    // The tone has an amplitude of 0.3. The much lower limit allows for the lossy codec and still
    // tells the tone from silence.
    EXPECT_GT(loudest_queued(*bob.playback_queues.at(0)), 0.05f);

    ann.send(cmd::PostChat{1, std::nullopt, "hallo"});
    EXPECT_TRUE(co_await bob.wait_event([](const EngineEvent& e) {
      auto* m = std::get_if<ev::MessagePosted>(&e);
      return m && m->msg.body == "hallo";
    }));

    // The server goes away and comes back on the same ports with fresh state.
    co_await server->shutdown();
    // Destroys the old server before the next one is started on its ports.
    server.reset();
    // Holds back the new server until a loss has been noticed, so that there really is an outage
    // to recover from.
    EXPECT_TRUE(co_await ann.wait_event(test::is<ev::Reconnecting>));
    server = co_await start_server(io_, control.port(), voice.port());
    if (!server) co_return;
    for (auto* h : {&ann, &bob}) {
      // The long limit leaves room for several attempts with their growing pauses.
      EXPECT_TRUE(co_await h->wait_event(test::is<ev::Reconnected>, 20s));
    }
    // Connected came again with the identity of the new server, before Reconnected.
    const auto connected = std::count_if(ann.seen.begin(), ann.seen.end(), test::is<ev::Connected>);
    // Exactly one for the start and one for the reconnect.
    EXPECT_EQ(connected, 2);
    // Read anew, since the restarted server hands out its own ids, and before the events it is
    // found in are cleared.
    const std::uint32_t new_bob_id = own_id(bob);
    bob.seen.clear();
    // Reaches Bob only if his chat subscription was restored on the new server.
    ann.send(cmd::PostChat{1, std::nullopt, "wieder da"});
    EXPECT_TRUE(co_await bob.wait_event([](const EngineEvent& e) {
      auto* m = std::get_if<ev::MessagePosted>(&e);
      return m && m->msg.body == "wieder da";
    }));
    // Both are back in the voice channel.
    ann.seen.clear();
    // From here on Bob's frames are sent. Clearing Ann's events first ensures that the Speaking
    // found below is a new one.
    bob.send(cmd::PttPressed{true});
    for (std::size_t i = 0; i < 30; ++i) {
      bob.frames.send(tone(i * 480));
      co_await bob.pause(10ms);
    }
    EXPECT_TRUE(co_await ann.wait_event([&](const EngineEvent& e) {
      auto* s = std::get_if<ev::Speaking>(&e);
      return s && s->user_id == new_bob_id && s->speaking;
    }));

    for (auto* h : {&ann, &bob}) h->send(cmd::Disconnect{});
    // The server is shut down only after both sessions have ended. Were it to go first, they would
    // see a lost connection and begin to reconnect instead of ending on request.
    EXPECT_TRUE(co_await ann.wait_for([&] { return ann.end && bob.end; }));
    co_await server->shutdown();
  };
  ASSERT_TRUE(runtime::run_to_completion(io_, body()));
  for (auto* h : {&ann, &bob}) {
    ASSERT_TRUE(h->end);
    EXPECT_TRUE(h->end->has_value());
  }
}

}  // namespace
}  // namespace vl::engine

namespace vl::engine {
namespace {

// Through the ALSA device layer: Ann's microphone reads a tone from a file-backed device,
// Bob's speaker writes what it plays to another file.
float peak_of(const std::filesystem::path& played) {
  // Reads the whole file again on each call, so it can be polled while the device is still
  // writing. A file without samples gives 0.
  float peak = 0.0f;
  for (float x : audio::test::read_floats(played)) peak = std::max(peak, std::fabs(x));
  return peak;
}

TEST_F(SessionServerTest, VoiceFromOneAlsaDeviceReachesTheOther) {
  const auto& alsa = audio::test::use_alsa_fixture();
  // Three seconds of a 440 Hz tone at 48 kHz, written to the input file before any session opens
  // its device.
  std::vector<float> speech(48000 * 3);
  for (std::size_t i = 0; i < speech.size(); ++i) {
    speech[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
  }
  audio::test::write_floats(alsa.mono_in, speech);
  SessionHarness ann(&io_);
  SessionHarness bob(&io_);
  ann.state.settings.input_device = "pipewire";
  ann.state.settings.output_device = "pipewire";
  bob.state.settings.input_device = "pulse";
  bob.state.settings.output_device = "pulse";
  set_transmit_settings(*ann.state.capture, TransmitSettings{PttMode::AlwaysOn, 0.03f, 0});
  set_transmit_settings(*bob.state.capture, TransmitSettings{PttMode::PushToTalk, 0.03f, 0});
  // Swaps the connection and both audio devices for the real ones and leaves the rest of the
  // harness in place. The events can therefore still be awaited through it.
  auto real_audio = [this](SessionHarness& h) {
    h.state.world.connect = client_connector(io_);
    h.state.world.open_capture = open_capture_device;
    h.state.world.open_playback = open_playback_device;
    return h.deps();
  };
  auto body = [&]() -> asio::awaitable<void> {
    auto server = co_await start_server(io_, 0, 0);
    if (!server) co_return;
    const std::string address = fmt::format("127.0.0.1:{}", server->bound_control_addr().port());
    for (auto* h : {&ann, &bob}) {
      const char* name = h == &ann ? "Ann" : "Bob";
      // The session is spawned directly, so its result has to be stored in the harness by the
      // completion handler. The handler keeps a pointer to it, which stays valid because both
      // harnesses are declared outside the coroutine.
      asio::co_spawn(io_, run_session_with(h->state, {address, name, std::nullopt}, real_audio(*h)),
                     [h](std::exception_ptr, SessionResult r) { h->end = std::move(r); });
    }
    for (auto* h : {&ann, &bob}) {
      EXPECT_TRUE(co_await h->wait_event(test::is<ev::OutputDeviceInUse>));
      h->send(cmd::JoinVoice{0});
    }
    const std::uint32_t ann_id = own_id(ann);
    // No frames are fed by hand here: this event already requires Ann's session to have read the
    // tone from her device and sent it.
    EXPECT_TRUE(co_await bob.wait_event([&](const EngineEvent& e) {
      auto* s = std::get_if<ev::Speaking>(&e);
      return s && s->user_id == ann_id && s->speaking;
    }));
    // Bob's playback device writes what it plays to a file; wait until Ann's tone is in it.
    EXPECT_TRUE(co_await bob.wait_for([&] { return peak_of(alsa.stereo_out) > 0.1f; }, 30s));
    for (auto* h : {&ann, &bob}) h->send(cmd::Disconnect{});
    EXPECT_TRUE(co_await ann.wait_for([&] { return ann.end && bob.end; }));
    co_await server->shutdown();
  };
  // The tone was checked while the devices were open: closing them may start the file anew.
  ASSERT_TRUE(runtime::run_to_completion(io_, body()));
  for (auto* h : {&ann, &bob}) {
    ASSERT_TRUE(h->end);
    EXPECT_TRUE(h->end->has_value());
  }
}

}  // namespace
}  // namespace vl::engine
