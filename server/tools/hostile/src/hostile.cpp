/*
 * Accepts QUIC connections, reads a Hello from each one's first stream and answers with a Welcome
 * followed by the chosen misbehaviour. start builds one shared State and launches an accept loop,
 * a voice receive chain and, for the voice modes, a paced sender; each accepted connection then
 * gets its own serve coroutine. Control and voice meet in State: serve stores a fresh token there,
 * receive_voice takes the client's address from a datagram that carries it, and voice_loop sends
 * only while that address is set. The newest answered Hello takes the voice over from earlier
 * ones. The fields other than the counters have no lock, so they must be touched only on the loop.
 */
#include "vl/hostile/hostile.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <random>

#include "vl/protocol/frame.hpp"
#include "vl/protocol/records.hpp"
#include "vl/protocol/voice.hpp"
#include "vl/quic/config.hpp"
#include "vl/quic/endpoint.hpp"
#include "vl/quic/tls.hpp"

namespace vl::hostile {

namespace proto = vl::protocol;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

struct ModeName {
  Mode mode;
  std::string_view name;
};
// The one table behind mode_name, parse_mode and all_modes; a Mode left out of it cannot be chosen
// by name.
constexpr std::array kModes{
    ModeName{Mode::CloseAfterWelcome, "close-after-welcome"},
    ModeName{Mode::BadFrame, "bad-frame"},
    ModeName{Mode::OversizeFrame, "oversize-frame"},
    ModeName{Mode::ShortFrame, "short-frame"},
    ModeName{Mode::BadUtf8, "bad-utf8"},
    ModeName{Mode::History, "history"},
    ModeName{Mode::BigChannel, "big-channel"},
    ModeName{Mode::SenderFlood, "sender-flood"},
    ModeName{Mode::SeqJump, "seq-jump"},
    ModeName{Mode::EmptyVoice, "empty-voice"},
    ModeName{Mode::Silent, "silent"},
};

// Port 0 lets the system pick one. The voice socket binds to this as it is; start copies it and
// sets the control port.
const udp::endpoint kLoopback(asio::ip::make_address_v4("127.0.0.1"), 0);

// The rate is for all senders together: 20 000 over the default 2000 flood senders is 10 datagrams
// a second each, and EmptyVoice's 100 gives its two senders 50 each.
std::uint32_t default_rate(Mode mode) {
  switch (mode) {
    case Mode::SenderFlood:
      return 20'000;
    default:
      return 100;  // one sender's real pace: a datagram per 10 ms
  }
}

// Must agree with the switch in voice_loop: a mode named here without a case there ends that loop
// at its first datagram.
bool sends_voice(Mode mode) {
  return mode == Mode::SenderFlood || mode == Mode::SeqJump || mode == Mode::EmptyVoice;
}

// Length prefix of a frame, low byte first: 65537 becomes 01 00 01 00.
Bytes prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

// Empty when the message cannot be encoded, for example because it is too large for a frame.
Bytes frame_of(const proto::ServerMessage& msg) {
  auto f = proto::encode_frame(msg);
  return f ? std::move(*f) : Bytes{};
}

// The raw bytes each frame attack writes after Welcome; the bool says whether the stream is
// finished after them.
std::pair<Bytes, bool> attack_bytes(Mode mode) {
  switch (mode) {
    case Mode::BadFrame: {
      // Message index 99: no such ServerMessage variant.
      Bytes b = prefix(2);
      b.insert(b.end(), {0x63, 0x00});
      return {b, false};
    }
    case Mode::OversizeFrame: {
      // One more than the largest body allowed. The stream stays open after 1024 bytes of it, so
      // the client has to judge by the prefix and not by an end of stream.
      Bytes b = prefix(proto::kMaxFrameBody + 1);
      b.resize(b.size() + 1024, 0x00);
      return {b, false};
    }
    case Mode::ShortFrame: {
      // Promises 100 bytes and sends 10. The finish is what makes the frame short; without it a
      // reader would just go on waiting for the other 90.
      Bytes b = prefix(100);
      b.resize(b.size() + 10, 0x05);
      return {b, true};
    }
    case Mode::BadUtf8: {
      // An Error whose two-byte message is replaced by a lone lead byte and a stray ASCII.
      Bytes b = frame_of(proto::server::Error{proto::ErrorCode::ProtocolError, "??"});
      // Relies on the text being the last thing in the encoded frame. 0xC3 opens a two-byte
      // sequence, and 0x28 is not a continuation byte; the length stays 2, so only the UTF-8 check
      // can fail.
      b[b.size() - 2] = 0xC3;
      b[b.size() - 1] = 0x28;
      return {b, false};
    }
    default:
      // Empty bytes tell serve that the mode has nothing to write here.
      return {{}, false};
  }
}

// The token must be the one serve keeps in State, because receive_voice compares the two before it
// accepts the client's address.
proto::server::Welcome welcome_for(const proto::client::Hello& hello, std::uint64_t token,
                                   std::uint16_t voice_port) {
  proto::server::Welcome w;
  w.identity =
      proto::Identity{kOwnUserId, hello.name.empty() ? "guest" : hello.name, 1, hello.account_id};
  w.role = proto::Role::Member;
  w.voice_token = token;
  w.voice_port = voice_port;
  w.channels = {proto::Channel{kVoiceChannel, "general", proto::ChannelKind::Voice},
                proto::Channel{kTextChannel, "chat", proto::ChannelKind::Threaded}};
  return w;
}

// kHistoryMessages messages of `channel`, newest first, in pages as large as a frame allows.
std::vector<Bytes> history_frames(std::uint8_t channel) {
  std::vector<Bytes> frames;
  std::uint64_t next = kHistoryMessages;  // ids kHistoryMessages down to 1
  constexpr std::size_t kPage = 1200;     // about 50 KB of messages; halved while it does not fit
  // Each round makes one page from the ids next down to next - n + 1. If the full first page fits,
  // it holds 10000 to 8801 and next becomes 8800.
  while (next > 0) {
    std::size_t n = std::min<std::size_t>(kPage, next);
    for (;;) {
      proto::server::MessageHistory page;
      page.channel_id = channel;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t id = next - i;
        // Each message also carries the id just below its own, and id 1 carries none. Names and
        // user ids repeat every 50 messages, and the time grows with the id, so newest first holds
        // for both.
        page.messages.push_back(proto::ChatMessage{
            id, channel, id > 1 ? std::optional<std::uint64_t>(id - 1) : std::nullopt,
            static_cast<std::uint32_t>(2 + id % 50), fmt::format("user{}", id % 50),
            fmt::format("message number {}", id), 1'700'000'000'000ull + id, std::nullopt,
            std::nullopt});
      }
      // False only on the page that reaches id 1: with 400 left, n is 400 too and nothing remains.
      page.has_more = next > n;
      auto f = proto::encode_frame(proto::ServerMessage{page});
      if (f) {
        frames.push_back(std::move(*f));
        break;
      }
      // The page was too big to encode, so it is built again with half the messages, from the same
      // newest id.
      n /= 2;
    }
    // Takes off the count that really fitted, so a halved page leaves no gap in the ids.
    next -= n;
  }
  return frames;
}

// A ChannelState of kChannelMembers users, the client among them; short names keep it within
// one frame.
Bytes big_channel_frame(std::uint8_t channel) {
  proto::server::ChannelState state;
  state.channel_id = channel;
  for (std::uint32_t i = 0; i < kChannelMembers; ++i) {
    // Gives the ids 1 to 5000 without a duplicate, as kOwnUserId is 1 and the others start at 2.
    const std::uint32_t id = i == 0 ? kOwnUserId : i + 1;
    state.users.push_back(proto::UserInfo{id, fmt::format("u{}", id),
                                          static_cast<std::uint16_t>(1 + i % 100), channel,
                                          proto::Presence::Online, std::nullopt});
  }
  return frame_of(state);
}

}  // namespace

std::string_view mode_name(Mode mode) {
  for (const auto& m : kModes) {
    if (m.mode == mode) return m.name;
  }
  return "?";
}

// Exact, case-sensitive match.
std::optional<Mode> parse_mode(std::string_view name) {
  for (const auto& m : kModes) {
    if (m.name == name) return m.mode;
  }
  return std::nullopt;
}

std::vector<Mode> all_modes() {
  std::vector<Mode> out;
  for (const auto& m : kModes) out.push_back(m.mode);
  return out;
}

// Owned by the loop: only coroutines on it touch the fields but `counts`.
struct HostileServer::State {
  // Opening and binding the voice socket happens in its constructor, which throws on failure;
  // start turns that into an error text.
  State(asio::io_context& io_, Options o, quic::Endpoint ep)
      : io(io_), options(o), endpoint(std::move(ep)), voice(io_, kLoopback) {}
  // Only a reference: the io_context must outlive this State and the coroutines that share it.
  asio::io_context& io;
  Options options;
  quic::Endpoint endpoint;
  udp::socket voice;
  Counts counts;
  // Set by the destructor. Coroutines and handlers check it when they wake, since they can outlive
  // the server object.
  bool stopped = false;
  // The connection that voice goes to: its token, and the address its datagrams came from.
  std::uint64_t generation = 0;
  std::uint64_t voice_token = 0;
  std::chrono::steady_clock::time_point voice_from;
  // Empty means nobody to send to, which holds voice_loop back.
  std::optional<udp::endpoint> client_voice;
  std::mt19937_64 rng{std::random_device{}()};
  // One buffer and one sender address are enough because a single receive is pending at a time.
  Bytes recv_buf = Bytes(proto::kMaxVoiceDatagram);
  udp::endpoint from;
};

namespace {

using StatePtr = std::shared_ptr<HostileServer::State>;

// Takes the bytes by reference, so it must be awaited in the same expression that makes a
// temporary; spawned on its own it would read freed memory.
asio::awaitable<bool> write_raw(quic::Stream& stream, const Bytes& bytes) {
  auto r = co_await stream.write_all(bytes);
  co_return r.has_value();
}

// Reads the client's frames until the stream fails, answering what the mode answers.
asio::awaitable<void> read_rest(StatePtr s, quic::Stream stream) {
  for (;;) {
    auto frame = co_await proto::read_frame<proto::ClientMessage>(stream);
    if (!frame) co_return;
    s->counts.frames_in.fetch_add(1, std::memory_order_relaxed);
    if (s->options.mode == Mode::History) {
      if (const auto* sub = std::get_if<proto::client::SubscribeChat>(&*frame)) {
        // The whole history is written before the next client frame is read, and built anew for
        // each subscription.
        for (const auto& f : history_frames(sub->channel_id)) {
          if (!co_await write_raw(stream, f)) co_return;
        }
      } else if (const auto* fetch = std::get_if<proto::client::FetchHistory>(&*frame)) {
        // Everything went with the subscription: older pages are empty.
        if (!co_await write_raw(
                stream, frame_of(proto::server::MessageHistory{fetch->channel_id, {}, false}))) {
          co_return;
        }
      }
    }
    if (s->options.mode == Mode::BigChannel) {
      if (const auto* join = std::get_if<proto::client::JoinChannel>(&*frame)) {
        if (!co_await write_raw(stream, big_channel_frame(join->channel_id))) co_return;
      }
    }
  }
}

// Owns its connection and a share of State, as it runs detached. The first frame on the client's
// first bidirectional stream has to be a Hello; anything else closes the connection.
asio::awaitable<void> serve(StatePtr s, quic::Connection conn) {
  if (!co_await conn.handshake()) co_return;
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  auto first = co_await proto::read_frame<proto::ClientMessage>(*stream);
  const auto* hello = first ? std::get_if<proto::client::Hello>(&*first) : nullptr;
  if (!hello) {
    conn.close(0, "");
    co_return;
  }
  // fetch_add gives the count before this one, so nth starts at 1: with answer_hellos at 1 the
  // first Hello is answered and the second is not. Unanswered Hellos are counted too.
  const auto nth = s->counts.hellos.fetch_add(1, std::memory_order_relaxed) + 1;
  if (s->options.mode == Mode::Silent ||
      (s->options.answer_hellos != 0 && nth > s->options.answer_hellos)) {
    // Keeps reading without a reply, so the client's frames are still consumed and counted.
    co_await read_rest(s, *stream);
    co_return;
  }

  const std::uint64_t token = s->rng();
  const std::uint64_t generation = ++s->generation;
  // Token, start time and cleared address must be in place before the Welcome is written: that
  // write can suspend, and the client may send voice as soon as it knows the token. Clearing the
  // address also stops voice to the previous client.
  s->voice_token = token;
  s->voice_from = std::chrono::steady_clock::now() + s->options.voice_after;
  s->client_voice.reset();
  const auto welcome = welcome_for(*hello, token, s->voice.local_endpoint().port());
  if (!co_await write_raw(*stream, frame_of(welcome))) co_return;

  // Finishing ends only the server's sending side; read_rest below goes on reading what the client
  // sends.
  if (s->options.mode == Mode::CloseAfterWelcome) {
    (void)stream->finish();
  } else if (auto [bytes, finish] = attack_bytes(s->options.mode); !bytes.empty()) {
    if (!co_await write_raw(*stream, bytes)) co_return;
    if (finish) (void)stream->finish();
  }
  co_await read_rest(s, *stream);
  // The connection stays until the client lets it go (or it times out), as a real one would.
  co_await conn.closed();
  // Clears the address only if no later Hello was answered. When a client reconnects as generation
  // 2, the late end of connection 1 must not cut off the new one's voice.
  if (s->generation == generation) s->client_voice.reset();
}

asio::awaitable<void> accept_loop(StatePtr s) {
  for (;;) {
    auto conn = co_await s->endpoint.accept();
    if (!conn || s->stopped) co_return;
    s->counts.connections.fetch_add(1, std::memory_order_relaxed);
    // A coroutine per connection, so one that stalls in its handshake does not hold up the next
    // accept.
    asio::co_spawn(s->io, serve(s, std::move(*conn)), asio::detached);
  }
}

// Learns the client's voice address from its datagrams (the empty one it sends first included).
void receive_voice(StatePtr s) {
  // The handler takes s by move within the same call that needs the socket, buffer and address,
  // and arguments have no fixed order of evaluation. The plain pointer stays valid because the
  // handler then holds the share.
  auto* raw = s.get();
  raw->voice.async_receive_from(asio::buffer(raw->recv_buf), raw->from,
                                [s = std::move(s)](std::error_code ec, std::size_t n) {
                                  // Closing the socket in the destructor ends the pending receive
                                  // with an error; not starting another one releases this share of
                                  // State.
                                  if (ec || s->stopped) return;
                                  s->counts.datagrams_in.fetch_add(1, std::memory_order_relaxed);
                                  auto header =
                                      proto::parse_client_header(std::span(s->recv_buf.data(), n));
                                  // The latest datagram with the right token decides the address,
                                  // so a client whose port changes is followed. Others are counted
                                  // but change nothing.
                                  if (header && header->voice_token == s->voice_token)
                                    s->client_voice = s->from;
                                  // Comes last because the next receive reuses the buffer and the
                                  // address. It only starts the operation and returns, so the
                                  // stack does not grow.
                                  receive_voice(s);
                                });
}

// Needs client_voice to be set, as it is dereferenced without a check.
void send_datagram(HostileServer::State& s, std::uint32_t sender, std::uint32_t seq,
                   std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, proto::kMaxVoiceDatagram> buf{};
  // Cuts the payload so that header and payload fit the largest datagram.
  const std::size_t n = std::min(payload.size(), buf.size() - proto::kServerVoiceHeader);
  for (int i = 0; i < 4; ++i) {
    // Sender in bytes 0 to 3 and sequence number in 4 to 7, low byte first: sender 1000 starts E8
    // 03 00 00.
    buf[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sender >> (8 * i));
    buf[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(seq >> (8 * i));
  }
  if (n > 0) std::memcpy(buf.data() + proto::kServerVoiceHeader, payload.data(), n);
  std::error_code ec;
  // A failed send is dropped and left out of the count; voice_loop still moves on to the next
  // datagram.
  s.voice.send_to(asio::buffer(buf.data(), proto::kServerVoiceHeader + n), *s.client_voice, 0, ec);
  if (!ec) s.counts.datagrams_out.fetch_add(1, std::memory_order_relaxed);
}

// Sends the mode's voice in 1 ms steps while a client's voice address is known.
asio::awaitable<void> voice_loop(StatePtr s) {
  const std::uint32_t rate = s->options.rate ? s->options.rate : default_rate(s->options.mode);
  // The same bytes every run: one 10 ms CELT frame (mono, full band) that the decoder takes as
  // noise, so every packet is playable.
  Bytes payload(s->options.payload);
  std::mt19937 bytes(1);
  for (auto& b : payload) b = static_cast<std::uint8_t>(bytes());
  // In bits 11110 0 00: the configuration for 10 ms full-band CELT, mono, a single frame. An empty
  // payload has no first byte to set.
  if (!payload.empty()) payload[0] = 0xF0;
  // One sequence counter per flood sender, and at least one, because the round robin takes a
  // remainder by this size.
  std::vector<std::uint32_t> seqs(std::max<std::uint32_t>(s->options.senders, 1), 0);
  std::uint32_t next_sender = 0;
  std::uint64_t sent = 0;
  auto t0 = std::chrono::steady_clock::now();
  asio::steady_timer timer(s->io);
  while (!s->stopped) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (s->stopped) co_return;
    // Restarts the clock while there is no one to send to or voice_after has not passed; otherwise
    // the waiting time would count as due and go out in one burst.
    if (!s->client_voice || std::chrono::steady_clock::now() < s->voice_from) {
      t0 = std::chrono::steady_clock::now();
      sent = 0;
      continue;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Counts from the elapsed time and not from timer ticks, so a late wake-up is made good: at 20
    // 000 a second, 1.5 ms gives 30 due, and if 20 are sent, 10 follow now.
    const auto due = static_cast<std::uint64_t>(elapsed * rate);
    for (; sent < due && s->client_voice; ++sent) {
      switch (s->options.mode) {
        case Mode::SenderFlood: {
          // With 2000 senders the ids run from 1000 to 2999 and start over; a sender's number
          // grows by one per round. These counters outlive a change of client, unlike the numbers
          // derived from sent.
          const std::uint32_t i = next_sender;
          next_sender = (next_sender + 1) % static_cast<std::uint32_t>(seqs.size());
          send_datagram(*s, kFloodFirstSender + i, seqs[i]++, payload);
          break;
        }
        case Mode::SeqJump: {
          // A second's worth of numbers in order, then a jump by 2^30 (wrapping past 2^32).
          const std::uint32_t seq = static_cast<std::uint32_t>(sent % rate) +
                                    static_cast<std::uint32_t>(sent / rate) * (0u << 30) +
                                    static_cast<std::uint32_t>(sent / rate) * rate;
          send_datagram(*s, kJumpSender, seq, payload);
          break;
        }
        case Mode::EmptyVoice: {
          // Both senders share the numbering: sent 0 and 1 give number 0 to the empty and the full
          // datagram, 2 and 3 give number 1.
          const auto seq = static_cast<std::uint32_t>(sent / 2);
          if (sent % 2 == 0)
            send_datagram(*s, kEmptySender, seq, {});
          else
            send_datagram(*s, kPayloadSender, seq, payload);
          break;
        }
        default:
          co_return;
      }
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<HostileServer>, std::string> HostileServer::start(
    asio::io_context& io, Options options) {
  // Each failure gets a prefix that names its step, since the caller sees only the text.
  if (auto p = quic::install_crypto_provider(); !p) return std::unexpected("tls: " + p.error());
  const std::vector<std::string> names{"localhost", "voice-lumna"};
  auto material = quic::generate_self_signed(names);
  if (!material) return std::unexpected("certificate: " + material.error());
  auto identity = quic::ServerIdentity::from_material(*material);
  if (!identity) return std::unexpected("certificate: " + identity.error());
  quic::ServerConfig config{*identity, std::string(proto::kAlpn), {}};
  // A silent server outlives the client's connect bound; only the client's keep-alives hold it.
  config.transport.max_idle_timeout_ms = 60'000;
  udp::endpoint control = kLoopback;
  control.port(options.control_port);
  auto endpoint = quic::Endpoint::server(io, control, std::move(config));
  if (!endpoint) return std::unexpected("control endpoint: " + endpoint.error().message());
  std::shared_ptr<State> s;
  try {
    // Takes over the endpoint, so the control port is already bound when the voice socket is
    // opened.
    s = std::make_shared<State>(io, options, std::move(*endpoint));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("voice socket: {}", e.what()));
  }
  asio::co_spawn(io, accept_loop(s), asio::detached);
  receive_voice(s);
  if (sends_voice(options.mode)) asio::co_spawn(io, voice_loop(s), asio::detached);
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<HostileServer>(new HostileServer(std::move(s)));
}

HostileServer::~HostileServer() {
  // Set before the closes, so that whatever they wake sees it and ends. State itself lives on
  // until the last coroutine or handler lets go of its share.
  s_->stopped = true;
  s_->endpoint.close(0, "hostile server stopped");
  std::error_code ec;
  // The overload with an error code does not throw, as a destructor must not.
  s_->voice.close(ec);
}

udp::endpoint HostileServer::control() const {
  // Only the port comes from the endpoint; it is the real one even when port 0 was asked for.
  return udp::endpoint(kLoopback.address(), s_->endpoint.local_address().port());
}

udp::endpoint HostileServer::voice() const {
  std::error_code ec;
  // Gives a default endpoint with port 0 instead of throwing if the socket cannot be asked.
  return s_->voice.local_endpoint(ec);
}

const Counts& HostileServer::counts() const {
  // The reference points into State, so it must not be used after the server is gone.
  return s_->counts;
}

std::string HostileServer::address() const {
  return fmt::format("127.0.0.1:{}", control().port());
}

}  // namespace vl::hostile
