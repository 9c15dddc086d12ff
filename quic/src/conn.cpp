// One QUIC connection over ngtcp2: TLS set-up, packet input, flushing, timers and closing.
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "impl.hpp"

namespace vl::quic::detail {
namespace {

// Flow-control windows: one full control frame (4 + 65536 bytes) always fits.
constexpr std::uint64_t kStreamWindow = 256 * 1024;
// With a single stream, the smaller stream window is the one that limits the peer first.
constexpr std::uint64_t kConnWindow = 1024 * 1024;
// Ceilings up to which ngtcp2 may enlarge the receive windows by itself; the two constants above
// are the starting sizes.
constexpr std::uint64_t kMaxStreamWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kMaxConnWindow = 16 * 1024 * 1024;
constexpr std::size_t kMaxBurst = 64;  // packets per flush before yielding to the loop
constexpr ngtcp2_duration kCloseFlushBound = 1 * NGTCP2_SECONDS;
constexpr std::uint64_t kRefuseStreamCode = 0x10;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;
// Idle and handshake timeouts beyond this are clamped so timestamps plus the timeout never
// overflow.
constexpr std::uint64_t kMaxIdleNs = std::uint64_t{1} << 62;

ConnImpl* self(void* ud) {
  return static_cast<ConnImpl*>(ud);
}

Error error_of(ErrorKind k, std::string detail = {}) {
  Error e;
  e.kind = k;
  e.detail = std::move(detail);
  return e;
}

// out points into ss, so the storage must outlive every use of the address. Callers therefore
// declare it beside the path.
void to_sockaddr(const asio::ip::udp::endpoint& ep, ngtcp2_addr& out, sockaddr_storage& ss) {
  std::memcpy(&ss, ep.data(), ep.size());
  out.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ss);
  out.addrlen = static_cast<ngtcp2_socklen>(ep.size());
}

// Runs on the server once the ClientHello has been processed and fails the handshake when no
// application protocol was selected. cb_handshake_completed later compares the protocol itself, on
// both sides.
int server_client_hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned,
                             const gnutls_datum_t*) {
  gnutls_datum_t p{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session, &p) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

}  // namespace

// ngtcp2 timestamps here are nanoseconds on Clock's own time line. to_time is the inverse, so an
// expiry reported by ngtcp2 can be set on a timer directly.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point to_time(ngtcp2_tstamp ts) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// as_tuple turns the timer's error code into a value, so an ended wait does not throw for it. The
// result says whether the waiting coroutine was left uncancelled, not what ended the wait.
asio::awaitable<bool> Event::wait() {
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

ConnImpl::ConnImpl(EndpointImpl& ep, bool server)
    : hs_ev(ep.io.get_executor()),
      rx_ev(ep.io.get_executor()),
      tx_ev(ep.io.get_executor()),
      accept_ev(ep.io.get_executor()),
      closed_ev(ep.io.get_executor()),
      ep_(&ep),
      server_(server),
      timer_(ep.io) {
  // The TLS session keeps a pointer to conn_ref_, through which the crypto helpers reach conn_.
  // The object must therefore stay at one address for as long as the session exists.
  conn_ref_.get_conn = &ConnImpl::get_conn;
  conn_ref_.user_data = this;
}

// Either pointer may still be null when an init function failed half way. The connection goes
// first because it holds the TLS session as its native handle.
ConnImpl::~ConnImpl() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

ngtcp2_conn* ConnImpl::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->conn_;
}

// Built once and kept for the life of the process. Both roles share most entries; only the client
// starts with an Initial and follows a Retry, and only the server receives a client's Initial.
const ngtcp2_callbacks& ConnImpl::callbacks(bool server) {
  static const std::array<ngtcp2_callbacks, 2> table = [] {
    ngtcp2_callbacks c{};
    c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    c.encrypt = ngtcp2_crypto_encrypt_cb;
    c.decrypt = ngtcp2_crypto_decrypt_cb;
    c.hp_mask = ngtcp2_crypto_hp_mask_cb;
    c.update_key = ngtcp2_crypto_update_key_cb;
    c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // The class's own callbacks run inside ngtcp2 calls, where reading or writing packets is not
    // allowed. They record state, wake waiters or post a flush, and leave the sending to flush.
    c.handshake_completed = &ConnImpl::cb_handshake_completed;
    c.recv_stream_data = &ConnImpl::cb_recv_stream_data;
    c.acked_stream_data_offset = &ConnImpl::cb_acked;
    c.stream_open = &ConnImpl::cb_stream_open;
    c.stream_close = &ConnImpl::cb_stream_close;
    c.stream_reset = &ConnImpl::cb_stream_reset;
    c.extend_max_stream_data = &ConnImpl::cb_extend_max_stream_data;
    c.rand = &ConnImpl::cb_rand;
    c.get_new_connection_id = &ConnImpl::cb_new_cid;
    c.remove_connection_id = &ConnImpl::cb_remove_cid;
    c.recv_stateless_reset = &ConnImpl::cb_stateless_reset;
    ngtcp2_callbacks client = c;
    client.client_initial = ngtcp2_crypto_client_initial_cb;
    client.recv_retry = ngtcp2_crypto_recv_retry_cb;
    ngtcp2_callbacks srv = c;
    srv.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return std::array<ngtcp2_callbacks, 2>{client, srv};
  }();
  return table[server ? 1 : 0];
}

ngtcp2_settings ConnImpl::make_settings(const TransportConfig& t) const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_stream_window = kMaxStreamWindow;
  s.max_window = kMaxConnWindow;
  // A zero or negative timeout keeps ngtcp2's default.
  if (t.handshake_timeout.count() > 0)
    s.handshake_timeout =
        std::min(static_cast<ngtcp2_duration>(t.handshake_timeout.count()), kMaxIdleNs);
  return s;
}

ngtcp2_transport_params ConnImpl::make_params(const TransportConfig& t) const {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  // "Local" is a stream this side opens, "remote" one the peer opens. Setting both lets client and
  // server share the code.
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  // The client opens the one stream; the server allows exactly one.
  p.initial_max_streams_bidi = server_ ? 1 : 0;
  p.initial_max_streams_uni = 0;
  const std::uint64_t ms = t.max_idle_timeout_ms;
  // Compares by division so that the multiplication cannot overflow: 30'000 ms become 3e10 ns, and
  // from 4'611'686'018'427 ms on the clamp applies. 0 stays 0, which turns the timeout off.
  p.max_idle_timeout =
      ms >= kMaxIdleNs / NGTCP2_MILLISECONDS ? kMaxIdleNs : ms * NGTCP2_MILLISECONDS;
  return p;
}

// Must run before the ngtcp2 connection is made, which is then given tls_. A failure may leave a
// partly set-up session for the destructor to free.
std::expected<void, Error> ConnImpl::init_tls(const std::shared_ptr<Credentials>& cred,
                                              std::string_view alpn) {
  gnutls_priority_t prio = priority();
  if (prio == nullptr) return std::unexpected(error_of(ErrorKind::config, "TLS priority refused"));
  // GnuTLS stores a pointer to the credentials, so the shared pointer must keep them alive as long
  // as the session. alpn_ is kept for the comparison at the end of the handshake.
  cred_ = cred;
  alpn_ = std::string(alpn);
  // QUIC does not use TLS's EndOfEarlyData message, hence the extra flag.
  const unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&tls_, flags);
  if (rv == 0) rv = gnutls_priority_set(tls_, prio);
  if (rv == 0)
    rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                 : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return std::unexpected(error_of(ErrorKind::config, "cannot set up the TLS session"));
  gnutls_session_set_ptr(tls_, &conn_ref_);
  rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_->cred);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()),
                       static_cast<unsigned>(alpn_.size())};
  // An empty identifier offers none (only useful to test the peer's refusal).
  if (rv == 0 && !alpn_.empty())
    rv = gnutls_alpn_set_protocols(tls_, &proto, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return std::unexpected(error_of(ErrorKind::config, gnutls_strerror(rv)));
  if (server_)
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       &server_client_hello_hook);
  return {};
}

std::expected<void, Error> ConnImpl::init_client(const asio::ip::udp::endpoint& remote,
                                                 std::string_view server_name,
                                                 const ClientConfig& cfg) {
  remote_ = remote;
  if (auto r = init_tls(cfg.trust.credentials(), cfg.alpn); !r) return r;
  std::string name(server_name);
  std::error_code ec;
  // The parse serves as a test: an error means that the name is not an IP literal.
  asio::ip::make_address(name, ec);
  if (ec) {
    // Name indication carries host names only, never IP literals.
    if (int rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, name.data(), name.size()); rv != 0)
      return std::unexpected(error_of(ErrorKind::connect_refused, gnutls_strerror(rv)));
  }
  if (cfg.trust.verifies()) {
    // The session keeps the pointer it is given rather than a copy, so the name has to live in a
    // member and not in the local string.
    verify_name_ = name;
    gnutls_session_set_verify_cert(tls_, verify_name_.c_str(), 0);
  }

  ngtcp2_cid dcid, scid;
  // The client invents the first destination id, which QUIC requires to be at least 8 random
  // bytes; the server's own id replaces it during the handshake.
  dcid.datalen = 18;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  sockaddr_storage lss{}, rss{};
  ngtcp2_path path{};
  to_sockaddr(ep_->local, path.local, lss);
  to_sockaddr(remote, path.remote, rss);
  const ngtcp2_settings s = make_settings(cfg.transport);
  const ngtcp2_transport_params p = make_params(cfg.transport);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                  &callbacks(false), &s, &p, nullptr, this);
  if (rv != 0) return std::unexpected(error_of(ErrorKind::connect_refused, ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (cfg.transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(cfg.transport.keep_alive.count()));
  // Records the id under which the peer addresses this side. cb_new_cid appends further ones and
  // cb_remove_cid takes them out again.
  cids_.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  return {};
}

// Builds the server side from the header of the client's Initial. hd.scid becomes the destination
// id of outgoing packets, while a fresh random scid names this side.
std::expected<void, Error> ConnImpl::init_server(const ngtcp2_pkt_hd& hd,
                                                 const asio::ip::udp::endpoint& remote,
                                                 const ServerConfig& cfg,
                                                 const std::optional<ngtcp2_cid>& retry_odcid) {
  remote_ = remote;
  if (auto r = init_tls(cfg.identity.credentials(), cfg.alpn); !r) return r;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  sockaddr_storage lss{}, rss{};
  ngtcp2_path path{};
  to_sockaddr(ep_->local, path.local, lss);
  to_sockaddr(remote, path.remote, rss);
  TransportConfig transport = cfg.transport;
  const std::chrono::nanoseconds admission_bound = cfg.admission.handshake_timeout;
  // The tighter bound wins: 10 s from the transport and 3 s from admission give 3 s, and so do no
  // transport bound and 3 s. An admission bound of 0 leaves the transport's value alone.
  if (admission_bound.count() > 0 &&
      (transport.handshake_timeout.count() <= 0 || admission_bound < transport.handshake_timeout))
    transport.handshake_timeout = admission_bound;
  ngtcp2_settings s = make_settings(transport);
  ngtcp2_transport_params p = make_params(transport);
  // From here on the parameters are ones that QUIC lets only a server send, which is why
  // make_params does not set them.
  p.original_dcid = hd.dcid;
  if (retry_odcid) {
    // The client checks both ids against the Retry it followed (RFC 9000, 7.3).
    p.original_dcid = *retry_odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  }
  p.stateless_reset_token_present = 1;
  // The token belongs to this particular scid, so it can be made only after the id has been drawn.
  ep_->stateless_reset_token(p.stateless_reset_token, scid);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks(true), &s,
                                  &p, nullptr, this);
  if (rv != 0) return std::unexpected(error_of(ErrorKind::transport, ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (cfg.transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(cfg.transport.keep_alive.count()));
  cids_.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  return {};
}

std::string ConnImpl::alpn() const {
  if (tls_ == nullptr || !handshake_done_) return {};
  gnutls_datum_t p{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(tls_, &p) != 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

// Feeds one datagram to ngtcp2, which runs the callbacks below before it returns. Apart from the
// repeated close packet it sends nothing itself. Packets that arrive while draining or after the
// end are ignored.
void ConnImpl::on_packet(const asio::ip::udp::endpoint& from, const std::uint8_t* data,
                         std::size_t len) {
  if (state_ == State::closing) {
    // Answer with our close again, less and less often (1st, 2nd, 4th, ... packet).
    ++packets_in_closing_;
    // n & (n - 1) is 0 for powers of two: packet 4 gets an answer, packet 3 (3 & 2 = 2) does not.
    // With 16 resends allowed, the last possible answer goes to packet 32768.
    if (!close_pkt_.empty() && (packets_in_closing_ & (packets_in_closing_ - 1)) == 0 &&
        close_resends_ < 16 && ep_ != nullptr) {
      ++close_resends_;
      ep_->send(close_pkt_.data(), close_pkt_.size(), from);
    }
    return;
  }
  if (state_ != State::handshaking && state_ != State::established) return;
  sockaddr_storage lss{}, rss{};
  ngtcp2_path path{};
  to_sockaddr(ep_->local, path.local, lss);
  to_sockaddr(from, path.remote, rss);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    on_fatal(rv);
    return;
  }
  // cb_stream_open merely notes the surplus stream; it is shut down here, after ngtcp2 has
  // returned from reading.
  if (refuse_stream_) {
    ngtcp2_conn_shutdown_stream(conn_, *refuse_stream_, kRefuseStreamCode);
    refuse_stream_.reset();
  }
}

// Tells whether stream data still waits for its first transmission. Sent but unacknowledged bytes
// do not count, and a send side that can carry nothing more counts as drained, so a pending close
// does not wait for it.
bool ConnImpl::stream_drained() const {
  const StreamState& s = stream_;
  if (s.id < 0 || s.tx_dead || s.tx_reset || s.tx_stopped) return true;
  return s.tx_sent == s.tx_written && (!s.fin_queued || s.fin_sent);
}

// Describes the bytes from tx_sent on, without copying them. With tx_base 100, chunks of 50 and 30
// bytes and tx_sent 120, the first vector skips 20 bytes and covers 30, and the second covers the
// whole 30.
std::size_t ConnImpl::unsent_vecs(ngtcp2_vec* vec, std::size_t max) const {
  const StreamState& s = stream_;
  std::size_t n = 0;
  std::uint64_t off = s.tx_base;
  for (const auto& chunk : s.tx) {
    if (n == max) break;
    const std::uint64_t end = off + chunk.size();
    if (end > s.tx_sent) {
      const std::size_t skip = s.tx_sent > off ? static_cast<std::size_t>(s.tx_sent - off) : 0;
      vec[n].base = const_cast<std::uint8_t*>(chunk.data() + skip);
      vec[n].len = chunk.size() - skip;
      ++n;
    }
    off = end;
  }
  return n;
}

// Requests made before the posted task runs collapse into one flush. The task holds a weak pointer
// so that it does not prolong the connection's life, and it clears the flag first so that flush
// can post a successor.
void ConnImpl::schedule_flush() {
  if (flush_posted_ || ep_ == nullptr) return;
  flush_posted_ = true;
  asio::post(ep_->io, [w = weak_from_this()] {
    if (auto s = w.lock()) {
      s->flush_posted_ = false;
      s->flush();
    }
  });
}

// Builds up to kMaxBurst packets in the endpoint's output slots, hands them over together, and
// then either carries out a pending close or sets the next wake-up. The in_flush_ flag turns a
// nested call into a no-op.
void ConnImpl::flush() {
  if (ended() || conn_ == nullptr || ep_ == nullptr || in_flush_) return;
  in_flush_ = true;
  const ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t maxlen =
      std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), EndpointImpl::kSlot);
  bool blocked = false;
  bool more = true;
  std::size_t sent = 0;
  while (sent < kMaxBurst) {
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    // Stream id -1 asks ngtcp2 for a packet without new stream data, so acknowledgements,
    // handshake data and retransmissions still go out when the stream has nothing to offer.
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    StreamState& s = stream_;
    if (!blocked && s.id >= 0 && !s.tx_dead && !s.tx_reset && !s.tx_stopped) {
      nvec = unsent_vecs(vec, std::size(vec));
      if (s.fin_queued && !s.fin_sent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      if (nvec > 0 || flags != 0) sid = s.id;
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < nvec; ++i) total += vec[i].len;
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, ep_->out_slot(), maxlen, &ndatalen, flags,
                                  sid, nvec > 0 ? vec : nullptr, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Flow control holds the stream back. The loop goes on without it for the rest of this
        // flush, so that other frames are not held up too.
        blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // ngtcp2 answers the peer's STOP_SENDING by resetting the send side itself and does
        // not report the code.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s.tx_reset && !s.closed) s.tx_stopped = kUnknownCode;
        // Keeps the next pass from offering the stream again. Otherwise the same error would
        // repeat without end, since this path does not count towards the burst.
        s.tx_dead = true;
        tx_ev.notify();
        continue;
      }
      // Packets already built in this burst leave before on_fatal writes a close packet.
      ep_->out_send();
      in_flush_ = false;
      on_fatal(static_cast<int>(n));
      return;
    }
    // ndatalen stays -1 when the packet has no stream frame. Otherwise it may be less than what
    // was offered, and the next pass resumes from the advanced tx_sent.
    if (ndatalen >= 0 && sid >= 0) {
      s.tx_sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(ndatalen) == total)
        s.fin_sent = true;
    }
    // Zero means that nothing can be sent now, either for want of data or because congestion
    // control or pacing forbids it. Leaving the loop by the burst limit instead keeps more true.
    if (n == 0) {
      more = false;
      break;
    }
    ep_->out_commit(static_cast<std::size_t>(n), ps.path.remote);
    ++sent;
  }
  // Pacing starts once the handshake is done: before the first RTT sample ngtcp2 0.12 paces at
  // the 333 ms initial RTT, which would hold the client's Finished back for ~20 ms. The
  // handshake flights are bounded by the amplification limit and the initial window anyway.
  if (handshake_done_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  ep_->out_send();
  in_flush_ = false;
  // Tested after the burst, so pending data gets at least one chance to leave. Before the
  // handshake is done there is no point in waiting for the stream. A bound of 0 has already
  // expired here, which makes close immediate.
  if (close_pending_ && (stream_drained() || !handshake_done_ || ts >= close_deadline_)) {
    do_app_close();
    return;
  }
  if (more) schedule_flush();  // burst limit hit: let other work run, then go on
  arm_timer();
}

// armed_ holds the time of the pending wake-up, or UINT64_MAX when there is none. If it is 50 ms
// away and the new expiry 80 ms away, the timer stays; it fires at 50 ms, and the flush that
// follows arms it anew.
void ConnImpl::arm_timer() {
  if (ended() || conn_ == nullptr) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  if (close_pending_) exp = std::min(exp, close_deadline_);
  // A timer that fires early costs one no-op handle_expiry; re-arming costs a timerfd update
  // per packet. So only move the timer earlier.
  if (exp >= armed_) return;
  armed_ = exp;
  // A posted task cannot be cancelled, so it carries the generation it was made for and does
  // nothing once a later arming has raised the counter.
  const std::uint64_t gen = ++wake_gen_;
  if (exp <= now_ts() && ep_ != nullptr) {
    // Already due: run it from the loop, without a round trip through the kernel's timer.
    timer_.cancel();
    asio::post(ep_->io, [w = weak_from_this(), gen] {
      if (auto s = w.lock(); s && s->wake_gen_ == gen) s->on_timer();
    });
    return;
  }
  // Setting a new expiry cancels the earlier wait; its handler sees an error code and returns.
  timer_.expires_at(to_time(exp));
  timer_.async_wait([w = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto s = w.lock()) s->on_timer();
  });
}

// Clears armed_ first, since otherwise arm_timer would take the wake-up just used for one still to
// come. In closing and draining, the timer marks the end of that period.
void ConnImpl::on_timer() {
  armed_ = UINT64_MAX;
  if (state_ == State::closing || state_ == State::draining) {
    end_now();  // closing or draining period over
    return;
  }
  if (ended()) return;
  const ngtcp2_tstamp ts = now_ts();
  // The flush bound has run out, so stream data still unsent is given up.
  if (close_pending_ && ts >= close_deadline_) {
    do_app_close();
    return;
  }
  if (int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) {
    on_fatal(rv);
    return;
  }
  flush();
}

// Records the request and lets flush decide when to act on it. The first request wins: while one
// is pending, or after the connection has ended, further codes and reasons are ignored.
void ConnImpl::close(std::uint64_t code, std::string_view reason, ngtcp2_duration flush_bound) {
  if (ended() || close_pending_ || conn_ == nullptr) return;
  close_pending_.emplace(code, std::string(reason));
  close_deadline_ = now_ts() + flush_bound;
  flush();
}

void ConnImpl::abandon() {
  close(0, {}, kCloseFlushBound);
}

void ConnImpl::close_after_flush(std::uint64_t code, std::string_view reason) {
  close(code, reason, kCloseFlushBound);
}

// Takes a copy of code and reason, because write_close resets close_pending_ on its way through
// enter while cc still points into the reason's bytes.
void ConnImpl::do_app_close() {
  auto [code, reason] = *close_pending_;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  Error e = error_of(ErrorKind::locally_closed, reason);
  e.code = code;
  // The state has to be closing before set_error wakes the waiters.
  write_close(cc);
  set_error(std::move(e));
}

// Sends one close packet and moves to closing. If ngtcp2 is already in its closing or draining
// period, no second packet is made.
void ConnImpl::write_close(const ngtcp2_connection_close_error& cc) {
  if (conn_ == nullptr || ep_ == nullptr || ngtcp2_conn_is_in_closing_period(conn_) ||
      ngtcp2_conn_is_in_draining_period(conn_)) {
    enter(State::closing);
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, ep_->txbuf.data(),
                                                            ep_->txbuf.size(), &cc, now_ts());
  if (n > 0) {
    // Kept for on_packet to repeat. When no packet could be written it stays empty, and later
    // arrivals get no answer.
    close_pkt_.assign(ep_->txbuf.data(), ep_->txbuf.data() + n);
    ep_->send_to_path(close_pkt_.data(), close_pkt_.size(), ps.path.remote);
  }
  enter(State::closing);
}

// Each way out of an active connection, except detach, passes through here. It drops a pending
// close and gives back the admission slot; closing and draining then restart the timer for their
// own period.
void ConnImpl::enter(State s) {
  state_ = s;
  close_pending_.reset();
  release_in_flight();  // an ended handshake holds no more than its closing period
  if (s == State::ended) {
    timer_.cancel();
    return;
  }
  // Closing and draining last three PTOs (RFC 9000, 10.2).
  const ngtcp2_tstamp until = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  armed_ = until;
  ++wake_gen_;  // a wake-up posted before is stale now
  timer_.expires_at(to_time(until));
  timer_.async_wait([w = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto c = w.lock()) c->on_timer();
  });
}

// Ends without a closing period or a packet. The state is changed and the timer stopped before the
// endpoint is asked to remove the connection.
void ConnImpl::end_now() {
  if (state_ != State::ended) enter(State::ended);
  if (ep_ != nullptr) ep_->remove_conn(this);
}

std::string ConnImpl::tls_failure_text(std::uint8_t alert) const {
  std::string text = fmt::format("TLS alert {}", alert);
  if (const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)))
    text += fmt::format(" ({})", name);
  // The client is the side that verifies a certificate here, so it alone can add a reason. GnuTLS
  // allocates the printed status, which is freed once copied into the text.
  if (!server_ && tls_ != nullptr) {
    const unsigned status = gnutls_session_get_verify_cert_status(tls_);
    gnutls_datum_t out{nullptr, 0};
    if (status != 0 &&
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += fmt::format(": {}", std::string_view(reinterpret_cast<char*>(out.data), out.size));
      gnutls_free(out.data);
    }
  }
  return text;
}

// Maps an ngtcp2 error to one of three endings: draining when the peer has closed, a silent end
// when there is no use in sending, or a close packet that tells the peer why. Each also records
// the error for waiting operations.
void ConnImpl::on_fatal(int rv) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error got;
      ngtcp2_conn_get_connection_close_error(conn_, &got);
      Error e;
      // A stateless reset arrives under the same code as an ordinary close; the flag set by
      // cb_stateless_reset tells them apart.
      if (got_reset_) {
        e.kind = ErrorKind::peer_reset;
      } else {
        e.kind = ErrorKind::peer_closed;
        e.code = got.error_code;
        e.application = got.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        if (got.reason != nullptr)
          e.detail.assign(reinterpret_cast<char*>(got.reason), got.reasonlen);
      }
      set_error(std::move(e));
      enter(State::draining);
      return;
    }
    // QUIC ends an idle connection silently, so no close packet is written.
    case NGTCP2_ERR_IDLE_CLOSE:
      set_error(error_of(ErrorKind::idle_timeout));
      end_now();
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      set_error(error_of(ErrorKind::handshake_timeout));
      end_now();
      return;
    case NGTCP2_ERR_DROP_CONN:
      set_error(error_of(ErrorKind::transport, "connection dropped"));
      end_now();
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      set_error(
          error_of(ErrorKind::handshake_failed, "the server does not support QUIC version 1"));
      end_now();
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      write_close(cc);
      // The same TLS failure counts as a handshake failure before completion and as a transport
      // error afterwards.
      set_error(error_of(handshake_done_ ? ErrorKind::transport : ErrorKind::handshake_failed,
                         tls_failure_text(alert)));
      return;
    }
    default:
      break;
  }
  // ngtcp2 reports just that a callback failed. alpn_mismatch_ reveals the cause, so the peer
  // receives the fitting TLS alert instead of an internal error.
  if (rv == NGTCP2_ERR_CALLBACK_FAILURE && alpn_mismatch_) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, kAlertNoApplicationProtocol,
                                                                nullptr, 0);
    write_close(cc);
    set_error(
        error_of(ErrorKind::handshake_failed,
                 fmt::format("the peer did not agree on application protocol \"{}\"", alpn_)));
    return;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  write_close(cc);
  set_error(error_of(ErrorKind::transport, ngtcp2_strerror(rv)));
}

// The first error stays, whatever follows. It is stored before the events fire, so that woken
// operations find it.
void ConnImpl::set_error(Error e) {
  if (error_) return;
  // Before completion, other kinds are wrapped: an idle timeout becomes handshake_failed with the
  // timeout's message as its detail.
  if (!handshake_done_ && e.kind != ErrorKind::handshake_failed &&
      e.kind != ErrorKind::handshake_timeout && e.kind != ErrorKind::locally_closed) {
    e = error_of(ErrorKind::handshake_failed, e.message());
  }
  error_ = std::move(e);
  hs_ev.notify();
  rx_ev.notify();
  tx_ev.notify();
  accept_ev.notify();
  closed_ev.notify();
}

// Ends without a grace period. A close already pending keeps its code and reason.
void ConnImpl::shutdown_now() {
  if (ended() || conn_ == nullptr || ep_ == nullptr) return;
  if (!close_pending_) {
    close_pending_.emplace(0, std::string());
    close_deadline_ = now_ts();
  }
  flush();
  // flush may have returned with an earlier close still waiting for its 1 s bound; that wait is
  // cut short here.
  if (!ended() && close_pending_) do_app_close();
}

// in_flight_ holds the counted address and is emptied here, so repeated calls release one
// admission once.
void ConnImpl::release_in_flight() {
  if (!in_flight_) return;
  if (ep_ != nullptr) ep_->in_flight.release(*in_flight_);
  in_flight_.reset();
}

// Cuts the tie to the endpoint without sending anything. The admission is forgotten rather than
// released, and ep_ is cleared first so that nothing woken by set_error reaches the endpoint
// through it.
void ConnImpl::detach() {
  timer_.cancel();
  in_flight_.reset();
  ep_ = nullptr;
  if (!error_) set_error(error_of(ErrorKind::endpoint_closed));
  state_ = State::ended;
}

// Returns credit for n received bytes. Both windows must grow, since either alone could stop the
// peer, and the posted flush carries the update.
void ConnImpl::consumed(std::size_t n) {
  if (conn_ == nullptr || ended() || stream_.id < 0 || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

// ---- ngtcp2 callbacks ----

int ConnImpl::cb_handshake_completed(ngtcp2_conn*, void* ud) {
  ConnImpl* c = self(ud);
  gnutls_datum_t p{nullptr, 0};
  // GnuTLS accepts a peer that offers or selects no protocol: check it ourselves.
  if (gnutls_alpn_get_selected_protocol(c->tls_, &p) != 0 || p.size != c->alpn_.size() ||
      std::memcmp(p.data, c->alpn_.data(), p.size) != 0) {
    // Lets on_fatal recognise this callback failure.
    c->alpn_mismatch_ = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->handshake_done_ = true;
  c->state_ = State::established;
  c->hs_ev.notify();
  return 0;
}

int ConnImpl::cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid,
                                  std::uint64_t, const std::uint8_t* data, std::size_t len,
                                  void* ud, void*) {
  ConnImpl* c = self(ud);
  StreamState& s = c->stream_;
  if (sid != s.id) return 0;
  // Discarded bytes still earn credit; otherwise they would use up the connection's window for
  // good.
  if (s.rx_stopped) {
    c->consumed(len);
    return 0;
  }
  // Bytes before rx_head have been read. A fully read buffer is just cleared; otherwise the rest
  // moves down once at least 64 KiB and half the buffer are read. 64 KiB of 200 stays, 100 of 200
  // moves, which keeps copying in proportion to reading.
  if (s.rx_head > 0 && s.rx_head == s.rx.size()) {
    s.rx.clear();
    s.rx_head = 0;
  } else if (s.rx_head >= 64 * 1024 && s.rx_head * 2 >= s.rx.size()) {
    s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_head));
    s.rx_head = 0;
  }
  // No credit is given for stored bytes here, so the flow-control window bounds what an idle
  // reader can pile up.
  if (len > 0) s.rx.insert(s.rx.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
  c->rx_ev.notify();
  return 0;
}

int ConnImpl::cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len,
                       void* ud, void*) {
  ConnImpl* c = self(ud);
  StreamState& s = c->stream_;
  if (sid != s.id) return 0;
  // ngtcp2 refers to the caller's bytes for retransmission, so a chunk may go only when wholly
  // acknowledged. With chunks of 100 and 50 bytes and 120 acknowledged, the first is freed and the
  // second waits for 150.
  s.tx_acked = std::max(s.tx_acked, offset + len);
  while (!s.tx.empty() && s.tx_base + s.tx.front().size() <= s.tx_acked) {
    s.tx_base += s.tx.front().size();
    s.tx.pop_front();
  }
  s.unacked_changed();
  c->tx_ev.notify();
  return 0;
}

int ConnImpl::cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) {
  ConnImpl* c = self(ud);
  if (!c->server_) return 0;
  // The closed flag is tested as well, so a finished stream does not make room for another.
  if (c->stream_.id >= 0 || c->stream_.closed) {
    c->refuse_stream_ = sid;  // only one stream per connection
    return 0;
  }
  c->stream_.id = sid;
  c->accept_ev.notify();
  return 0;
}

int ConnImpl::cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t sid, std::uint64_t,
                              void* ud, void*) {
  ConnImpl* c = self(ud);
  if (sid != c->stream_.id) return 0;
  // Received bytes stay in rx. tx_dead makes stream_drained true, so a pending close no longer
  // waits.
  c->stream_.closed = true;
  c->stream_.tx_dead = true;
  c->rx_ev.notify();
  c->tx_ev.notify();
  return 0;
}

int ConnImpl::cb_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code,
                              void* ud, void*) {
  ConnImpl* c = self(ud);
  if (sid != c->stream_.id) return 0;
  c->stream_.rx_reset = code;
  c->rx_ev.notify();
  return 0;
}

int ConnImpl::cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud,
                                        void*) {
  // Posted rather than called, because this runs inside ngtcp2.
  self(ud)->schedule_flush();
  return 0;
}

// These bytes need no cryptographic strength, so the cheaper nonce level will do; connection ids
// use GNUTLS_RND_RANDOM.
void ConnImpl::cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

int ConnImpl::cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                         void* ud) {
  ConnImpl* c = self(ud);
  if (c->ep_ == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The token is made from the finished id, so the random bytes must be in place. The id is then
  // registered with the endpoint and noted in cids_; both records have to stay in step.
  c->ep_->stateless_reset_token(token, *cid);
  c->ep_->add_cid(cid->data, cid->datalen, c->shared_from_this());
  c->cids_.emplace_back(reinterpret_cast<const char*>(cid->data), cid->datalen);
  return 0;
}

int ConnImpl::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnImpl* c = self(ud);
  // Undoes both records made by cb_new_cid; after detach only the local list is left to update.
  if (c->ep_ != nullptr) c->ep_->remove_cid(cid->data, cid->datalen);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  std::erase(c->cids_, key);
  return 0;
}

int ConnImpl::cb_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  // Just a note for on_fatal, which ends the connection once the packet read returns.
  self(ud)->got_reset_ = true;
  return 0;
}

}  // namespace vl::quic::detail
