#pragma once
// One session: its connection, audio streams, encoder, mixer and the one waiting loop. Private to
// the engine; run_session drives it.

#include <fmt/format.h>

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat_ledger.hpp"
#include "vl/client_core/mixer.hpp"
#include "vl/engine/engine_state.hpp"
#include "vl/engine/reconnect_policy.hpp"
#include "vl/engine/schedule.hpp"
#include "vl/engine/session.hpp"
#include "vl/engine/session_seams.hpp"
#include "vl/engine/transmit_gate.hpp"
#include "vl/runtime/wakeup.hpp"

namespace vl::engine {

inline constexpr const char* kEngineLogTarget = "voice_lumna::engine";
inline constexpr std::chrono::seconds kStatsPeriod{1};
inline constexpr unsigned kJitterDepth = 2;

// A send failure of one of these kinds means the connection is gone.
bool is_connection_lost(const ClientError& error);

// The session reads its clock (state.world.clock) only after waiting on the outside world: the
// loop once per pass (and again after commands, which may wait on the network), the start and
// the set-up for the presence they send and the ticks they start, the reconnect when a
// connection is made. Every handler and rule takes the time from them.
class Session {
 public:
  Session(EngineState& state, cmd::Connect connect, SessionDeps deps);
  asio::awaitable<SessionResult> run();

 private:
  enum class Flow { Continue, Disconnect, Shutdown };
  // How the loop ended, and the time of its last pass (when a loss was found).
  struct LoopEnd {
    Flow flow = Flow::Continue;
    EngineClock::time_point at{};
  };
  // What a pass's commands left: how to go on, and whether any was carried out.
  struct Taken {
    Flow flow = Flow::Continue;
    bool any = false;
  };

  // Disconnect and Shutdown while connecting or reconnecting: `op` runs while the commands are
  // watched. nullopt when a stop came first (`stop_` says which; `op` is cancelled). Commands
  // before it are held, in order, for the loop.
  template <class T>
  asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> op);
  asio::awaitable<void> watch_for_stop();
  // Moves waiting commands to `held_` up to a Disconnect or Shutdown; true when one came.
  bool hold_commands();
  // The end after a stop before the loop runs: Goodbye only on a connection still up.
  asio::awaitable<SessionResult> stopped_end();
  asio::awaitable<bool> pause(std::chrono::milliseconds d);

  // Start and set-up.
  asio::awaitable<std::optional<ConnectErrorKind>> connect_first();
  std::optional<ConnectErrorKind> open_audio();
  asio::awaitable<std::optional<ConnectErrorKind>> set_up_connection(bool after_reconnect);
  asio::awaitable<void> rejoin();
  asio::awaitable<void> echo_resync();
  asio::awaitable<void> resubscribe();
  // One send of the set-up after a reconnect; a failure is a WARN `warn` and a telemetry warning
  // "<what> failed: <error>", and the set-up goes on.
  asio::awaitable<bool> send_resync(protocol::ClientMessage msg, const char* warn,
                                    const std::string& what,
                                    std::optional<std::uint8_t> channel = std::nullopt);

  // The loop; returns on the orderly end or when the connection is found lost.
  asio::awaitable<LoopEnd> loop();
  asio::awaitable<Taken> take_commands(EngineClock::time_point now);
  asio::awaitable<bool> run_one_branch(EngineClock::time_point now);

  // Branches (no awaits, no allocations in steady state).
  void on_frame(const audio::Frame& frame);
  void on_voice_packet(protocol::VoicePacket packet, EngineClock::time_point now);
  void on_mix_tick(EngineClock::time_point now, EngineClock::time_point due);
  void mix_frame();  // one mixed frame into the playback queue
  // After each mix tick: times the tick's grid to the playback device once it has shown its
  // periods, then keeps the queue's margin as the stalls seen ask (audio/playback_timing.hpp).
  // True when the margin lost a frame that one more mix now puts back.
  bool keep_in_phase(EngineClock::time_point now, EngineClock::time_point due);
  // A new tick grid or a new playback stream: the phase is to be found again, the stream's
  // callbacks stamped on the session's clock.
  void lose_phase();
  asio::awaitable<void> on_stats_tick(EngineClock::time_point now);

  // Commands and server messages.
  asio::awaitable<Flow> handle_command(EngineCommand command, EngineClock::time_point now);
  // A failure text with the error in its placeholder; checked when compiled.
  using FailureText = fmt::format_string<std::string_view>;
  // What a command's failed send becomes.
  struct SendFailure {
    FailureText status;                     // the Status line
    std::optional<FailureText> lost{};      // the loss reason, when it differs from status
    const char* warn = nullptr;             // a WARN log of the non-fatal failure, none when null
    std::optional<std::uint8_t> channel{};  // logged with the WARN
  };
  asio::awaitable<bool> send_command(protocol::ClientMessage msg, SendFailure failure);
  void send_failed(const ClientError& error, const SendFailure& failure);
  // A post, edit or delete between its two Pings (chat_ledger.hpp); `report` is what goes back
  // to the interface when it is not carried out.
  asio::awaitable<void> send_chat(protocol::ClientMessage msg, FailureText status,
                                  ev::ChatUndelivered report);
  asio::awaitable<bool> send_ping(std::uint64_t nonce, FailureText status);
  void on_pong(std::uint64_t nonce);
  // Chat commands taken but not carried out become undelivered.
  void drop_held_commands();
  // Edits and deletes taken before a new connection: they name messages of the old one.
  void drop_held_changes();
  // Tells the interface of what the ledger found undelivered, once; nothing is sent again.
  void report_undelivered();
  // A session that fails: what the ledger and the held commands still have is told first.
  std::unexpected<ConnectErrorKind> failed_end(ConnectErrorKind kind);
  // A command the server answers, if at all, by a message of its own: only a failure is seen here.
  asio::awaitable<void> request(protocol::ClientMessage msg, FailureText status);
  asio::awaitable<void> join_voice(std::uint8_t channel);
  asio::awaitable<void> set_echo(bool enabled);
  void handle_server_message(protocol::ServerMessage message);
  void on_server_error(protocol::server::Error& message);
  // What the session learns of a record it forwards: only these change its own state.
  void learn(const protocol::server::ChannelState& message);
  void learn(const protocol::server::UserLeft& message);
  void learn(const protocol::server::MessageHistory& message);
  void learn(const protocol::server::MessagePosted& message);
  void learn(const protocol::server::ChannelDeleted& message);
  void learn(const auto&) {}
  void switch_input(std::optional<std::string> name);
  void switch_output(std::optional<std::string> name);
  asio::awaitable<void> presence(bool forced, EngineClock::time_point now);

  // Reconnect and orderly end.
  void end_speaking_marks();
  // The connection was found lost at `lost_at`.
  asio::awaitable<std::optional<ConnectErrorKind>> reconnect(EngineClock::time_point lost_at);
  void log_failed_attempt(std::uint32_t attempt, const std::string& err);
  asio::awaitable<void> orderly_end();

  void emit(EngineEvent event) const;
  void mark_remote_speaking(std::uint32_t user);
  void unmark_remote(std::uint32_t user);  // silently
  void end_remote(std::uint32_t user);     // with Speaking false when marked

  EngineState& st_;
  cmd::Connect connect_;
  SessionDeps deps_;
  std::minstd_rand rng_;
  runtime::Wakeup wake_;
  // The command channel outlives the session; the others end with it.
  runtime::Attachment commands_attached_;

  ConnectOptions options_;
  std::unique_ptr<SessionConnection> client_;
  std::uint32_t own_user_id_ = 0;
  std::optional<audio::CaptureStream> capture_;
  std::optional<audio::PlaybackStream> playback_;
  runtime::Receiver<protocol::ServerMessage> server_rx_;
  runtime::Receiver<protocol::VoicePacket> voice_rx_;
  std::unique_ptr<FrameEncoder> encoder_;
  std::array<std::uint8_t, client_core::kMaxPacketBytes> opus_buffer_{};
  std::optional<client_core::Mixer> mixer_;
  std::array<float, client_core::kFrameSamples> mix_buffer_{};
  // Sorted; reserved once, so marking a speaker does not allocate.
  std::vector<std::uint32_t> remote_speaking_;
  CaptureTrack track_;
  std::uint64_t packets_sent_ = 0;
  std::uint64_t packets_received_ = 0;
  std::optional<audio::SlotSchedule> mix_tick_;
  std::optional<TickSchedule> stats_tick_;
  // Set once the mix tick's grid follows the playback device (keep_in_phase); until then the
  // queue keeps its one frame of margin.
  std::optional<audio::PlaybackMargin> margin_;
  bool in_voice_ = false;
  std::uint8_t voice_channel_ = 0;
  std::set<std::uint8_t> subscribed_;  // chat channels to subscribe again after a reconnect
  // The user's chat on this session; reported once the reconnect has an outcome, so that the
  // status line it leaves is not replaced by the reconnect's own at once.
  ChatLedger ledger_;
  std::optional<std::string> loss_reason_;
  std::optional<Flow> stop_;        // a Disconnect or Shutdown taken before the loop ran
  std::deque<EngineCommand> held_;  // commands taken while watching for a stop; go first
  ReconnectPolicy reconnect_policy_;
};

}  // namespace vl::engine
