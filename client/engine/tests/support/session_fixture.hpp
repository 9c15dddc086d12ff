// A session on a test loop whose world is scripted: the connection, hand-fed audio and an
// instant sleeper (state.world; the clock is the real one unless a test sets its own).
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vl/client_core/encoder.hpp"
#include "vl/engine/engine_state.hpp"
#include "vl/engine/session.hpp"
#include "vl/engine/session_seams.hpp"
#include "vl/protocol/describe.hpp"

namespace vl::engine::test {

// What the test sees of one scripted connection.
struct FakeLink {
  protocol::Identity identity;
  protocol::Role role = protocol::Role::Member;
  std::vector<protocol::Channel> channels;
  std::vector<protocol::ClientMessage> sent;           // every message the session sent, in order
  std::vector<std::vector<std::uint8_t>> voice;        // every voice packet sent
  std::optional<client_core::ClientError> voice_fail;  // every voice send fails with it
  // Decides the result of each send; nullopt: success.
  std::function<std::optional<client_core::ClientError>(const protocol::ClientMessage&)> fail;
  // Control-stream offsets: each message sent takes one.
  std::uint64_t written = 0;
  // Each Ping is answered with its Pong at once (after what the test put in before it); false:
  // the server falls silent for the session's Pings.
  bool answers_pings = true;
  runtime::Sender<protocol::ServerMessage> server_tx;
  runtime::Sender<protocol::VoicePacket> voice_tx;
  bool closed = false;
  // Ends the control stream, as a connection that died.
  void end_control() { server_tx = {}; }
  // The names of the messages sent ("SetPresence", "Goodbye"), in order.
  std::vector<std::string> sent_names() const;
};

std::shared_ptr<FakeLink> make_link(std::uint32_t user_id, std::string name = "Ann",
                                    std::uint16_t discriminator = 1);

using ConnectStep = std::variant<std::shared_ptr<FakeLink>, client_core::ClientError>;

class SessionHarness {
 public:
  // On its own loop, or on `shared` (several engines beside one server).
  explicit SessionHarness(asio::io_context* shared = nullptr);

 private:
  std::unique_ptr<asio::io_context> own_io_;
  void install_world();

 public:
  asio::io_context& io;
  // Connect through the real Client instead of the script.
  bool real_connect = false;
  std::optional<SessionResult> end;
  // Starts the session on the loop; `end` is set when it ends.
  void start(cmd::Connect connect);
  EngineState state;
  CommandSender commands;
  EventReceiver events;
  // Connect attempts are answered in order; an empty script answers Closed.
  std::deque<ConnectStep> connects;
  std::vector<ConnectOptions> connect_options;
  std::chrono::milliseconds connect_delay{0};  // each attempt takes this long
  // Per attempt (first connection first); attempts beyond it take connect_delay.
  std::vector<std::chrono::milliseconds> connect_delays;
  // The attempt of this index (first connection 0) waits until `attempt_released` is set.
  std::optional<std::size_t> held_attempt;
  bool attempt_released = false;
  std::vector<std::chrono::milliseconds> pauses;
  // Each reconnect pause lasts this long (cut short by a stop) instead of none.
  std::optional<std::chrono::milliseconds> pause_length;
  // Audio: the capture opener hands out a stream fed by `frames`; a device name in
  // `bad_devices` fails to open.
  audio::FrameSender frames;
  std::vector<std::string> bad_devices;
  std::vector<std::shared_ptr<audio::PlaybackQueue>> playback_queues;
  bool encoder_fails = false;
  std::optional<audio::AudioError> capture_error;
  std::optional<audio::AudioError> playback_error;

  // The encoder and the presence rule, without the hotkey and device lists; the rest of the
  // session's world is in state.world.
  SessionDeps deps();

  // Runs the session for `connect` with `driver` beside it until both finish (or 30 s pass).
  // The session's end, or nullopt when it did not end.
  std::optional<SessionResult> run(cmd::Connect connect,
                                   std::function<asio::awaitable<void>(SessionHarness&)> driver);

  // Events received so far, drained into `seen`.
  std::vector<EngineEvent> seen;
  void drain_events();
  // Waits (on the loop) until an event satisfying `pred` has been seen; false after `limit`.
  asio::awaitable<bool> wait_event(std::function<bool(const EngineEvent&)> pred,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  asio::awaitable<bool> wait_for(std::function<bool()> pred,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Lets the loop run for `d`.
  asio::awaitable<void> pause(std::chrono::milliseconds d);
  void send(EngineCommand command) { (void)commands.send(std::move(command)); }
  void feed(float level, std::size_t samples = 480);
};

// A far sender's voice: each packet is `frame` encoded again, the next packet of one Opus stream
// (two senders may share one).
class ToneEncoder {
 public:
  explicit ToneEncoder(std::vector<float> frame);
  std::vector<std::uint8_t> next();

 private:
  client_core::VoiceEncoder encoder_;
  std::vector<float> frame_;
};
// A 10 ms frame of a soft 440 Hz sine, 0.3 at its peak.
std::vector<float> sine_frame();

// Every scripted session names this address; the script answers for it, nothing is sent.
inline const cmd::Connect kConnect{"127.0.0.1:5050", "Ann", std::nullopt};

// Waits until the session has finished its start: it has taken the receivers once
// OutputDeviceInUse is out. False when that does not happen in time.
asio::awaitable<bool> started(SessionHarness& h);

template <class E>
bool is(const EngineEvent& e) {
  return std::holds_alternative<E>(e);
}

// The name a variant's record is described by ("SetPresence", "Refused"); a record without a
// description does not compile here.
template <class... T>
std::string_view record_name(const std::variant<T...>& v) {
  static_assert((vl::describe::Described<T> && ...), "a record of the variant has no VL_DESCRIBE");
  return std::visit([]<class R>(const R&) { return vl::describe::kDescription<R>.name; }, v);
}

// An event as the tests' sequences name it: the record's name, and for some the values a test
// tells apart ("Status(text)", "Speaking(1,true)", "Connected(5)").
std::string describe(const EngineEvent& e);
// Every event described, ticks and levels left out: they come at their own pace.
std::vector<std::string> names(const std::vector<EngineEvent>& events);

// The detail of an Other end, or the kind with its data; "<normal end>" for a normal end.
std::string failure_detail(const SessionResult& end);

// A send that fails and leaves the connection up.
client_core::ClientError io_failure();

}  // namespace vl::engine::test
