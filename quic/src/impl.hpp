// Internals of the ngtcp2 driver: one EndpointImpl per UDP socket, one ConnImpl per
// connection. Single-threaded: everything runs on the endpoint's io_context.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "credentials.hpp"
#include "vl/quic/admission.hpp"
#include "vl/quic/config.hpp"
#include "vl/quic/error.hpp"

namespace vl::quic::detail {

using Clock = std::chrono::steady_clock;
ngtcp2_tstamp now_ts();
Clock::time_point to_time(ngtcp2_tstamp ts);

// Wakes every coroutine waiting on one condition (a never-expiring timer that notify cancels).
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // Waits for the next notify. False when the caller cancelled the wait.
  asio::awaitable<bool> wait();

 private:
  asio::steady_timer timer_;
};

// Send and receive state of the one bidirectional stream.
// Stands for a code the transport did not tell us (QUIC codes stay below 2^62).
inline constexpr std::uint64_t kUnknownCode = UINT64_MAX;
// Length of the connection ids this side issues; the server demultiplexes by it.
inline constexpr std::size_t kCidLen = 16;
// A write waits while this much is unacknowledged.
inline constexpr std::uint64_t kSendHighWater = 2 * 1024 * 1024;
// Reads up to this size complete all at once, so a cancelled read never loses bytes.
inline constexpr std::size_t kAtomicRead = 128 * 1024;

inline Error simple(ErrorKind k) {
  Error e;
  e.kind = k;
  return e;
}

// A failure seen by an operation that was already under way: a local close reads as the
// stream closing, anything else keeps its kind and is marked lost.
inline Error lost(const Error& e) {
  if (e.kind == ErrorKind::locally_closed) return simple(ErrorKind::stream_closed);
  Error out = e;
  out.lost = true;
  return out;
}

struct StreamState {
  std::int64_t id = -1;
  // Receive side: unread bytes are rx[rx_head..].
  std::vector<std::uint8_t> rx;
  std::size_t rx_head = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;  // peer's RESET_STREAM code
  bool rx_stopped = false;                // we sent STOP_SENDING
  // Send side: chunks hold the bytes from offset tx_base on, kept until acknowledged.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;
  std::uint64_t tx_written = 0;  // bytes appended by write_all
  std::uint64_t tx_sent = 0;     // bytes packetized by ngtcp2
  std::uint64_t tx_acked = 0;    // bytes acknowledged (contiguous)
  bool fin_queued = false;
  bool fin_sent = false;
  bool tx_reset = false;                    // we sent RESET_STREAM
  std::optional<std::uint64_t> tx_stopped;  // peer's STOP_SENDING code
  bool tx_dead = false;                     // ngtcp2 refuses further writes
  bool closed = false;                      // ngtcp2 closed the stream
  // Told the new tx_unacked() after every write and every acknowledgement.
  std::function<void(std::uint64_t)> unacked_watch;

  std::size_t rx_avail() const { return rx.size() - rx_head; }
  std::uint64_t tx_unacked() const { return tx_written - tx_acked; }
  void unacked_changed() const {
    if (unacked_watch) unacked_watch(tx_unacked());
  }
};

class EndpointImpl;

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  enum class State { handshaking, established, closing, draining, ended };

  ConnImpl(EndpointImpl& ep, bool server);
  ~ConnImpl();
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;

  std::expected<void, Error> init_client(const asio::ip::udp::endpoint& remote,
                                         std::string_view server_name, const ClientConfig& cfg);
  // `retry_odcid`: the client's first destination id, when this Initial carries our valid
  // Retry token.
  std::expected<void, Error> init_server(const ngtcp2_pkt_hd& hd,
                                         const asio::ip::udp::endpoint& remote,
                                         const ServerConfig& cfg,
                                         const std::optional<ngtcp2_cid>& retry_odcid);

  // One datagram for this connection; flush() is left to the caller (batching).
  void on_packet(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len);
  void flush();
  void schedule_flush();
  // CONNECTION_CLOSE after what stream data goes out now, or within `flush_bound`.
  void close(std::uint64_t code, std::string_view reason, ngtcp2_duration flush_bound = 0);
  void close_after_flush(std::uint64_t code, std::string_view reason);  // bounded by 1 s
  void abandon();
  void shutdown_now();  // the endpoint is going away: send what fits, then CONNECTION_CLOSE
  void detach();        // the endpoint is gone

  // Read by the public handles.
  State state() const { return state_; }
  bool ended() const { return state_ >= State::closing; }
  bool open() const { return state_ < State::closing && !close_pending_; }
  const std::optional<Error>& error() const { return error_; }
  bool handshake_done() const { return handshake_done_; }
  StreamState& stream() { return stream_; }
  bool server() const { return server_; }
  ngtcp2_conn* raw() { return conn_; }
  asio::ip::udp::endpoint remote() const { return remote_; }
  std::string alpn() const;
  const std::vector<std::string>& cids() const { return cids_; }
  void add_cid(std::string cid) { cids_.push_back(std::move(cid)); }
  void consumed(std::size_t n);  // reader took n bytes: extend flow control
  // Counted as in flight at the endpoint under `ip` until admitted or ended.
  void hold_in_flight(const asio::ip::address& ip) { in_flight_ = ip; }
  void release_in_flight();

  Event hs_ev, rx_ev, tx_ev, accept_ev, closed_ev;

 private:
  static const ngtcp2_callbacks& callbacks(bool server);
  std::expected<void, Error> init_tls(const std::shared_ptr<Credentials>& cred,
                                      std::string_view alpn);
  ngtcp2_settings make_settings(const TransportConfig& t) const;
  ngtcp2_transport_params make_params(const TransportConfig& t) const;
  void on_fatal(int rv);
  void set_error(Error e);
  void write_close(const ngtcp2_connection_close_error& cc);
  void do_app_close();
  void enter(State s);
  void end_now();
  void arm_timer();
  void on_timer();
  bool stream_drained() const;
  std::size_t unsent_vecs(ngtcp2_vec* vec, std::size_t max) const;
  std::string tls_failure_text(std::uint8_t alert) const;

  // ngtcp2 callbacks
  static int cb_handshake_completed(ngtcp2_conn*, void* ud);
  static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                 void* ud, void* sud);
  static int cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len,
                      void* ud, void* sud);
  static int cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud);
  static int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid,
                             std::uint64_t code, void* ud, void* sud);
  static int cb_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t final_size,
                             std::uint64_t code, void* ud, void* sud);
  static int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t max, void* ud,
                                       void* sud);
  static void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                        void* ud);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int cb_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  EndpointImpl* ep_;  // null once the endpoint is gone
  const bool server_;
  std::string alpn_;
  std::string verify_name_;  // GnuTLS keeps a pointer to it for the session's life
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<Credentials> cred_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  asio::ip::udp::endpoint remote_;
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  std::uint64_t wake_gen_ = 0;  // bumped per arming; a posted wake-up runs only if still current
  State state_ = State::handshaking;
  bool handshake_done_ = false;
  bool alpn_mismatch_ = false;
  bool got_reset_ = false;
  bool flush_posted_ = false;
  bool in_flush_ = false;
  std::optional<std::pair<std::uint64_t, std::string>> close_pending_;
  ngtcp2_tstamp close_deadline_ = 0;
  std::vector<std::uint8_t> close_pkt_;  // resent while closing
  unsigned close_resends_ = 0;
  unsigned packets_in_closing_ = 0;
  std::optional<std::int64_t> refuse_stream_;  // a second stream the peer tried to open
  std::optional<Error> error_;
  std::vector<std::string> cids_;               // our connection ids registered at the endpoint
  std::optional<asio::ip::address> in_flight_;  // the address it is counted under, while it is
  StreamState stream_;
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::io_context& io, bool server);
  ~EndpointImpl();

  std::expected<void, Error> bind(const asio::ip::udp::endpoint& local);
  void start_recv();

  void send(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& to);
  void send_to_path(const std::uint8_t* data, std::size_t len, const ngtcp2_addr& to);
  // Outgoing batch: a connection writes packets into slots, one sendmmsg sends them.
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kSlot = 1500;
  // Packets lie back to back, so a run of equal-sized ones can go out as one GSO send.
  std::uint8_t* out_slot() { return out_data_.data() + out_off_; }
  void out_commit(std::size_t len, const ngtcp2_addr& to);
  void out_send();
  void add_cid(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<ConnImpl>& c);
  void remove_cid(const std::uint8_t* cid, std::size_t len);
  void remove_conn(ConnImpl* c);
  void stateless_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;
  std::size_t live_count() const;
  // One received datagram: routed to its connection, or a new one, or answered statelessly.
  void on_datagram(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);

  asio::io_context& io;
  asio::ip::udp::socket sock;
  const bool server;
  std::optional<ServerConfig> config;  // server only
  bool closed = false;
  std::uint64_t close_code = 0;
  std::string close_reason;
  asio::ip::udp::endpoint local;
  std::vector<std::shared_ptr<ConnImpl>> conns;  // every connection not yet ended
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  // Looked up per datagram by a view of its header, without building a key string.
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>, CidHash, std::equal_to<>> by_cid;
  std::deque<std::shared_ptr<ConnImpl>> accept_q;
  Event accept_ev;
  std::array<std::uint8_t, 4096> txbuf{};
  std::array<std::uint8_t, 32> reset_secret{};
  // Server only. Keys our Retry tokens; a new endpoint invalidates every earlier token.
  std::array<std::uint8_t, 32> token_secret{};
  // Server only: connections from their first Initial until admitted or ended (config's caps).
  AddressCaps in_flight{CapLimits{}};

 private:
  void on_readable();
  // One recvmsg; false when nothing is queued. Splits a coalesced (GRO) read into datagrams.
  bool receive_one(std::size_t& datagrams);
  void accept_initial(const std::uint8_t* data, std::size_t len,
                      const asio::ip::udp::endpoint& from);
  // Our Retry token's original destination id; nullopt when the token is not valid.
  std::optional<ngtcp2_cid> verify_retry_token(const ngtcp2_pkt_hd& hd,
                                               const asio::ip::udp::endpoint& from) const;
  void send_retry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& to);
  void send_invalid_token(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& to);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const asio::ip::udp::endpoint& to);
  void send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t len,
                            const asio::ip::udp::endpoint& to);
  // Receive buffer: one coalesced read holds up to 64 KiB of equal-sized datagrams.
  std::vector<std::uint8_t> rxbuf_ = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> out_data_ = std::vector<std::uint8_t>(kBatch * kSlot);
  std::array<sockaddr_storage, kBatch> out_addr_{};
  std::array<socklen_t, kBatch> out_addrlen_{};
  std::array<std::size_t, kBatch> out_len_{};
  std::size_t out_n_ = 0;
  std::size_t out_off_ = 0;
  bool gso_ = true;  // cleared when the kernel refuses UDP_SEGMENT
  std::vector<std::shared_ptr<ConnImpl>> dirty_;
};

// What the public handles hold; when the last one goes, the connection is closed.
struct ConnHandle {
  std::shared_ptr<EndpointImpl> ep;
  std::shared_ptr<ConnImpl> conn;
  ConnHandle(std::shared_ptr<EndpointImpl> e, std::shared_ptr<ConnImpl> c)
      : ep(std::move(e)), conn(std::move(c)) {}
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  ~ConnHandle() { conn->abandon(); }
};

}  // namespace vl::quic::detail
