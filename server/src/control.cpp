// The control session: the handshake, the reader and writer tasks, and the session's end.
#include "vl/server/control.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "vl/protocol/format.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/quic/admission.hpp"
#include "vl/runtime/log.hpp"
#include "vl/server/handler.hpp"
#include "vl/server/identity.hpp"
#include "vl/server/limits.hpp"

namespace vl::server {

namespace proto = vl::protocol;
namespace sm = vl::protocol::server;
namespace cm = vl::protocol::client;
using vl::log::kv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kServerTarget = "voice_lumna_server";
constexpr std::string_view kControlTarget = "voice_lumna_server::control";

std::string debug_quoted(std::string_view text) {
  fmt::memory_buffer out;
  describe::append_quoted(out, text);
  return fmt::to_string(out);
}

ControlError from_frame_error(const proto::FrameError& e) {
  switch (e.kind) {
    case proto::FrameError::Kind::Codec:
      return ControlError::codec_error(e.codec);
    case proto::FrameError::Kind::TooLarge:
      return ControlError::too_large(e.length);
    case proto::FrameError::Kind::ReadLength:
    case proto::FrameError::Kind::ReadBody:
      return read_error_context(e.transport);
    case proto::FrameError::Kind::WriteLength:
    case proto::FrameError::Kind::WriteBody:
      break;
  }
  return write_error_context(e.transport);
}

// A whole frame in one write: the transport keeps each write as one buffer, so a frame split in
// two would cost it a second buffer for its four length bytes.
asio::awaitable<std::expected<void, ControlError>> write_whole(
    ControlStream& stream, std::span<const std::uint8_t> frame) {
  auto written = co_await stream.write_all(frame);
  if (!written) co_return std::unexpected(write_error_context(written.error()));
  co_return std::expected<void, ControlError>{};
}

// The handshake's first frame, which must be Hello, within the deadline. A frame that
// completes first wins; the read is abandoned when the deadline passes.
asio::awaitable<std::expected<proto::ClientMessage, ControlError>> read_first_frame(
    ControlStream& stream, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  auto raced = co_await (read_client_frame(stream) ||
                         deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::unexpected(ControlError::handshake_timeout());
  co_return std::move(std::get<0>(raced));
}

// Sends a refusal and lets the peer acknowledge it before the connection goes.
asio::awaitable<void> refuse(ControlStream& stream, const proto::ServerMessage& error,
                             const ControlOptions& options) {
  auto written = co_await write_server_frame(stream, error);
  if (!written || !co_await stream.finish_and_wait(options.refusal_linger)) stream.abort();
}

// The client's stream, or why none came; a connection that holds state without ever opening
// its stream is closed once the deadline passes.
asio::awaitable<std::expected<std::unique_ptr<ControlStream>, std::string>> accept_stream_within(
    IncomingConnection& incoming, std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto raced = co_await (incoming.accept_stream() ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  incoming.close();
  co_return std::unexpected(std::string("no control stream in time"));
}

std::string refusal_text(const proto::ServerMessage& msg) {
  if (const auto* e = std::get_if<sm::Error>(&msg)) return e->message;
  return {};
}

// A place among the sessions, held from the version check until the connection's task ends.
class SessionPlace {
 public:
  SessionPlace(StatePtr state, const asio::ip::address& peer)
      : state_(std::move(state)),
        peer_(peer),
        admitted_(state_->take_session_place(peer) == quic::AddressCaps::Verdict::Admitted) {}
  SessionPlace(const SessionPlace&) = delete;
  SessionPlace& operator=(const SessionPlace&) = delete;
  ~SessionPlace() {
    if (admitted_) state_->release_session_place(peer_);
  }
  bool admitted() const { return admitted_; }

 private:
  StatePtr state_;
  asio::ip::address peer_;
  bool admitted_;
};

// ---- the session loop

enum class ReaderEnd { Ended, Parked };
// How the session loop ended, as far as the writer is concerned; KickDeadline: a kicked
// session's grace passed before Kicked could be written.
enum class WriterEnd { QueueClosed, Overflow, WriteFailed, Kicked, KickDeadline };

// Shared by the session loop's three activities; all run on the task's executor.
struct LoopState {
  explicit LoopState(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;  // the loop sleeps on it; every activity's end cancels it
  bool stopped = false;     // set when the loop ends: activities still running are abandoned
  std::optional<ReaderEnd> reader;
  std::optional<WriterEnd> writer;
  bool end_requested = false;
  asio::cancellation_signal reader_cancel, writer_cancel, watch_cancel;
};

// What one session may send: control messages by count; posts and edits also by size, first
// against the session's own budget, then against the one every session shares.
class SessionBudgets {
 public:
  explicit SessionBudgets(const ControlOptions& options)
      : control_(options.control_budget, options.control_burst, options.now()),
        chat_(options.chat_budget, chat_burst_floor(options.chat_burst), options.now()),
        shared_(options.chat_fanout) {}

  // Whether `msg` from `peer` may be handled now; what it would have spent is spent.
  bool allow(Clock::time_point now, const proto::ClientMessage& msg,
             const asio::ip::address& peer) {
    const auto bytes = chat_charge(msg);
    // Counted before any budget says no: a refused poster stays heavy while it keeps trying.
    const double demand = bytes && shared_ ? shared_->note(now, peer, *bytes) : 0;
    if (!control_.try_take(now)) return false;
    if (!bytes) return true;
    return chat_.try_take(now, *bytes) && (!shared_ || shared_->try_take(now, *bytes, demand));
  }

 private:
  TokenBucket control_;
  TokenBucket chat_;
  std::shared_ptr<ChatFanout> shared_;
};

asio::awaitable<ReaderEnd> reader(std::shared_ptr<ControlStream> stream, StatePtr state,
                                  SessionPtr session, std::shared_ptr<LoopState> loop,
                                  ControlOptions options) {
  SessionBudgets budgets(options);
  for (;;) {
    auto msg = co_await read_client_frame(*stream);
    if (loop->stopped) co_return ReaderEnd::Ended;
    if (!msg) {
      VL_DEBUG(kControlTarget, "control: read ended", kv("user_id", session->user_id),
               kv("err", msg.error().debug()));
      co_return ReaderEnd::Ended;
    }
    // A kicked session is out of the state: nothing it sends counts any more; its writer
    // still delivers the Kicked notice.
    if (session->outgoing->end_requested()) co_return ReaderEnd::Parked;
    // Each post and edit lands in every subscriber's queue: a burst of them, from one member or
    // from many, must not fill the queues of readers faster than any path acknowledges.
    if (!budgets.allow(options.now(), *msg, session->control_peer)) {
      session->send(sm::Error{proto::ErrorCode::ProtocolError, "too many requests"});
      continue;
    }
    auto reply = handle_client_message(*state, *session, std::move(*msg), realtime_now_ms());
    if (reply) session->send(*reply);
    if (session->outgoing->end_requested()) co_return ReaderEnd::Parked;
    if (session->voice_channel() == kLeavingMark) co_return ReaderEnd::Ended;
  }
}

asio::awaitable<WriterEnd> writer(std::shared_ptr<ControlStream> stream, SessionPtr session,
                                  std::shared_ptr<LoopState> loop) {
  auto& queue = *session->outgoing;
  for (;;) {
    auto frame = co_await queue.pop();
    if (!frame) co_return queue.overflowed() ? WriterEnd::Overflow : WriterEnd::QueueClosed;
    auto written = co_await write_whole(*stream, *frame->bytes);
    queue.written(*frame);
    if (!written) {
      if (!loop->stopped) {
        VL_WARN(kControlTarget, "control: write failed", kv("err", written.error().debug()));
      }
      co_return WriterEnd::WriteFailed;
    }
    if (frame->kicked) co_return WriterEnd::Kicked;
  }
}

asio::awaitable<void> end_watch(SessionPtr session) {
  co_await session->outgoing->wait_end_request();
}

// Runs reader and writer side by side until one ends (or a kicked session's grace passes).
// The one still running is abandoned: cancelled, and the stream closed under it by the caller.
asio::awaitable<WriterEnd> session_loop(std::shared_ptr<ControlStream> stream, StatePtr state,
                                        SessionPtr session, const ControlOptions& options,
                                        std::optional<Clock::time_point>& kick_deadline) {
  const auto ex = co_await asio::this_coro::executor;
  auto loop = std::make_shared<LoopState>(ex);
  asio::co_spawn(ex, reader(stream, state, session, loop, options),
                 asio::bind_cancellation_slot(loop->reader_cancel.slot(),
                                              [loop](std::exception_ptr, ReaderEnd r) {
                                                loop->reader = r;
                                                loop->wake.cancel();
                                              }));
  asio::co_spawn(ex, writer(stream, session, loop),
                 asio::bind_cancellation_slot(loop->writer_cancel.slot(),
                                              [loop](std::exception_ptr, WriterEnd w) {
                                                loop->writer = w;
                                                loop->wake.cancel();
                                              }));
  asio::co_spawn(
      ex, end_watch(session),
      asio::bind_cancellation_slot(loop->watch_cancel.slot(), [loop, session](std::exception_ptr) {
        loop->end_requested = session->outgoing->end_requested();
        loop->wake.cancel();
      }));
  WriterEnd outcome = WriterEnd::QueueClosed;
  for (;;) {
    if (loop->writer) {
      outcome = *loop->writer;
      break;
    }
    if (loop->reader == ReaderEnd::Ended) break;
    if (session->outgoing->overflowed()) {
      // The writer may sit in a write the client never acknowledges: do not wait for it.
      outcome = WriterEnd::Overflow;
      break;
    }
    if (loop->end_requested && !kick_deadline) kick_deadline = Clock::now() + options.kick_grace;
    if (kick_deadline && Clock::now() >= *kick_deadline) {
      outcome = WriterEnd::KickDeadline;
      break;
    }
    loop->wake.expires_at(kick_deadline.value_or(Clock::time_point::max()));
    co_await loop->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  loop->stopped = true;
  if (!loop->reader) loop->reader_cancel.emit(asio::cancellation_type::terminal);
  if (!loop->writer) loop->writer_cancel.emit(asio::cancellation_type::terminal);
  loop->watch_cancel.emit(asio::cancellation_type::terminal);
  if (outcome == WriterEnd::Overflow) {
    VL_WARN(kControlTarget, "control: outgoing queue full, ending session",
            kv("user_id", session->user_id));
  }
  co_return outcome;
}

void clean_up(ServerState& state, Session& session) {
  const auto channel = session.voice_channel();
  state.remove_session(session.user_id);
  session.outgoing->close();
  if (channel && *channel != kLeavingMark) {
    broadcast_to_channel(state, *channel, sm::UserLeft{session.user_id, *channel}, true,
                         session.user_id);
  }
  VL_INFO(kControlTarget, "client disconnected", kv("user_id", session.user_id));
}

}  // namespace

// ---- ControlError

std::string ControlError::message() const {
  switch (kind) {
    case Kind::Quic:
      return fmt::format("quic: {}", text);
    case Kind::Io:
      return fmt::format("io: {}", text);
    case Kind::Codec:
      return fmt::format("codec: {}", codec.message());
    case Kind::FirstMessageNotHello:
      return "first message must be Hello";
    case Kind::ProtocolVersion:
      return fmt::format("protocol version mismatch: peer={}", value);
    case Kind::MessageTooLarge:
      return fmt::format("message too large: {} bytes", value);
    case Kind::HandshakeTimeout:
      return "handshake timeout";
    case Kind::Refused:
      break;
  }
  return fmt::format("refused: {}", text);
}

std::string ControlError::debug() const {
  switch (kind) {
    case Kind::Quic:
      return fmt::format("Quic({})", debug_quoted(text));
    case Kind::Io:
      return fmt::format("Io({})", debug_quoted(text));
    case Kind::Codec:
      return fmt::format("Codec({})", codec.textual());
    case Kind::FirstMessageNotHello:
      return "FirstMessageNotHello";
    case Kind::ProtocolVersion:
      return fmt::format("ProtocolVersion({})", value);
    case Kind::MessageTooLarge:
      return fmt::format("MessageTooLarge({})", value);
    case Kind::HandshakeTimeout:
      return "HandshakeTimeout";
    case Kind::Refused:
      break;
  }
  return fmt::format("Refused({})", debug_quoted(text));
}

ControlError write_error_context(std::string_view e) {
  return ControlError::quic(fmt::format("write: {}", e));
}
ControlError read_error_context(std::string_view e) {
  return ControlError::quic(fmt::format("read_exact: {}", e));
}
ControlError connection_error_context(std::string_view e) {
  return ControlError::quic(fmt::format("connection: {}", e));
}

// ---- frames

asio::awaitable<std::expected<proto::ClientMessage, ControlError>> read_client_frame(
    ControlStream& stream) {
  auto msg = co_await proto::read_frame<proto::ClientMessage>(stream);
  if (!msg) co_return std::unexpected(from_frame_error(msg.error()));
  co_return std::move(*msg);
}

asio::awaitable<std::expected<void, ControlError>> write_server_frame(
    ControlStream& stream, const proto::ServerMessage& msg) {
  auto frame = proto::encode_frame(msg);
  if (!frame) co_return std::unexpected(from_frame_error(frame.error()));
  co_return co_await write_whole(stream, *frame);
}

// ---- handshake helpers

std::expected<std::uint16_t, proto::ServerMessage> assign_discriminator(
    const ServerState& state, const proto::ClientToken& token, std::string_view name) {
  auto* storage = state.storage();
  if (storage == nullptr) return 1;
  auto disc = storage->discriminator_for(token, name);
  if (disc) return *disc;
  VL_WARN(kControlTarget, "discriminator assignment failed", kv("err", disc.error().debug()));
  return std::unexpected(
      sm::Error{proto::ErrorCode::ProtocolError,
                fmt::format("identity allocation failed: {}", disc.error().message())});
}

proto::Role choose_role(const ServerState& state, const std::optional<std::string>& admin_token,
                        bool loopback_peer, std::string_view name) {
  // everyone_admin is meant for the host's own client, which connects through loopback.
  if (state.everyone_admin() && loopback_peer) return proto::Role::Admin;
  const auto& hashes = state.admin_token_hashes();
  if (admin_token && !admin_token->empty() && hashes && is_admin_token(*hashes, *admin_token)) {
    VL_INFO(kControlTarget, "session promoted to admin", kv("name", name));
    return proto::Role::Admin;
  }
  return proto::Role::Member;
}

// ---- the control part

asio::awaitable<std::expected<void, ControlError>> run_control(
    std::unique_ptr<ControlStream> owned_stream, asio::ip::udp::endpoint peer, StatePtr state,
    std::uint16_t voice_port, ControlOptions options) {
  std::shared_ptr<ControlStream> stream = std::move(owned_stream);
  const std::string peer_text = format_peer(peer);

  auto first = co_await read_first_frame(*stream, options.first_frame_timeout);
  if (!first) co_return std::unexpected(first.error());
  auto* hello = std::get_if<cm::Hello>(&*first);
  if (hello == nullptr) co_return std::unexpected(ControlError::first_not_hello());

  if (hello->version != proto::PROTOCOL_VERSION) {
    // Named: GCC 12 destroys temporaries inside a co_await expression twice.
    const proto::ServerMessage refusal = sm::Error{
        proto::ErrorCode::ProtocolVersionMismatch,
        fmt::format("server speaks v{}, peer v{}", proto::PROTOCOL_VERSION, hello->version)};
    co_await refuse(*stream, refusal, options);
    co_return std::unexpected(ControlError::protocol_version(hello->version));
  }

  // Before the ban and discriminator steps, so a flood of connections writes nothing.
  const SessionPlace place(state, peer.address());
  if (!place.admitted()) {
    const proto::ServerMessage refusal = sm::Error{proto::ErrorCode::ServerFull, "server full"};
    co_await refuse(*stream, refusal, options);
    co_return std::unexpected(ControlError::refused(refusal_text(refusal)));
  }

  if (auto* storage = state->storage()) {
    auto banned = storage->is_banned(hello->client_token);
    // A ban list we cannot read refuses everyone rather than letting banned clients in.
    if (!banned || *banned) {
      const proto::ServerMessage refusal =
          banned ? sm::Error{proto::ErrorCode::NotAuthenticated, std::string(banned_text())}
                 : sm::Error{proto::ErrorCode::ProtocolError, "ban check failed"};
      co_await refuse(*stream, refusal, options);
      co_return std::unexpected(ControlError::refused(refusal_text(refusal)));
    }
  }

  std::string name = sanitize_display_name(hello->name);
  auto disc = assign_discriminator(*state, hello->client_token, name);
  if (!disc) {
    co_await refuse(*stream, disc.error(), options);
    co_return std::unexpected(ControlError::refused(refusal_text(disc.error())));
  }
  const proto::Role role =
      choose_role(*state, hello->admin_token, quic::is_loopback_ip(peer.address()), name);
  auto voice_token = random_token();
  if (!voice_token)
    co_return std::unexpected(ControlError{ControlError::Kind::Io, voice_token.error(), {}, 0});

  auto queue = OutgoingQueue::create(co_await asio::this_coro::executor);
  // Bytes handed to the stream stay ours until the peer acknowledges them: they count against
  // the same bound as the queue.
  stream->watch_unacknowledged([weak = std::weak_ptr(queue)](std::uint64_t bytes) {
    if (auto q = weak.lock()) q->set_unacknowledged(static_cast<std::size_t>(bytes));
  });
  auto session = state->register_session(hello->client_token, name, *disc, hello->account_id, role,
                                         *voice_token, peer.address(), queue);
  stream->admitted();
  VL_INFO(kControlTarget, "client connected", kv("user_id", session->user_id),
          kv("peer", peer_text), kv("name", name), kv("discriminator", *disc));

  const proto::ServerMessage welcome =
      sm::Welcome{proto::Identity{session->user_id, name, *disc, hello->account_id}, role,
                  *voice_token, voice_port, state->channel_list()};
  if (auto w = co_await write_server_frame(*stream, welcome); !w) {
    state->remove_session(session->user_id);
    queue->close();
    stream->close();
    co_return std::unexpected(w.error());
  }

  std::optional<Clock::time_point> kick_deadline;
  const WriterEnd end = co_await session_loop(stream, state, session, options, kick_deadline);
  // A client that does not take what we send is cut off at once; others get their data first.
  bool cut_off = end == WriterEnd::Overflow || end == WriterEnd::KickDeadline;
  if (end == WriterEnd::Kicked) {
    // Let the client read why it was removed, within what is left of the kick's grace.
    auto limit = options.kick_grace;
    if (kick_deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*kick_deadline - Clock::now());
      limit = std::clamp(left, std::chrono::milliseconds(0), options.kick_grace);
    }
    cut_off = !co_await stream->finish_and_wait(limit);
  }
  clean_up(*state, *session);
  if (cut_off) {
    stream->abort();
  } else {
    stream->close();
  }
  co_return std::expected<void, ControlError>{};
}

// ---- the outer part

asio::awaitable<void> handle_control_connection(std::unique_ptr<IncomingConnection> incoming,
                                                StatePtr state,
                                                std::shared_ptr<TelemetryPort> telemetry,
                                                std::uint16_t voice_port, ControlOptions options) {
  using telemetry::EventLevel;
  auto handshake = co_await incoming->handshake();
  if (!handshake) {
    telemetry->send(log_event(EventLevel::Warn,
                              fmt::format("incoming handshake failed: {}", handshake.error())));
    VL_WARN(kServerTarget, "incoming connection failed", kv("err", handshake.error()));
    co_return;
  }
  const std::string peer = format_peer(incoming->peer());
  telemetry->send(log_event(EventLevel::Info, fmt::format("client connected from {}", peer)));

  VL_DEBUG(kControlTarget, "control: new connection", kv("peer", peer));
  std::expected<void, ControlError> result;
  auto stream = co_await accept_stream_within(*incoming, options.stream_deadline);
  if (!stream) {
    result = std::unexpected(connection_error_context(stream.error()));
  } else {
    result = co_await run_control(std::move(*stream), incoming->peer(), state, voice_port, options);
  }
  if (!result && result.error().kind == ControlError::Kind::Io) {
    // No secure random source: give up on this connection without further reports.
    VL_ERROR(kControlTarget, "voice token unavailable", kv("err", result.error().text));
    co_return;
  }
  if (!result) {
    telemetry->send(log_event(
        EventLevel::Warn, fmt::format("control ended for {}: {}", peer, result.error().message())));
    VL_WARN(kServerTarget, "control connection ended", kv("err", result.error().debug()));
  }
  telemetry->send(log_event(EventLevel::Info, fmt::format("client disconnected {}", peer)));
}

}  // namespace vl::server
