// The QUIC endpoint: its UDP socket, the receive loop, connection demultiplexing by connection
// id, stateless replies, and the public Endpoint handle.
#include "vl/quic/endpoint.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "impl.hpp"

namespace vl::quic {
namespace detail {
namespace {

constexpr std::size_t kMaxDatagramsPerWake = 64;
// A client answers a Retry at once; a token older than this is a replay.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

std::string key_of(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

Error make_error(ErrorKind k, std::string detail = {}) {
  Error e;
  e.kind = k;
  e.detail = std::move(detail);
  return e;
}

}  // namespace

EndpointImpl::EndpointImpl(asio::io_context& io_, bool server_)
    : io(io_), sock(io_), server(server_), accept_ev(io_.get_executor()) {
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret.data(), reset_secret.size());
}

EndpointImpl::~EndpointImpl() {
  // Nobody holds this endpoint or any of its connections any more: tell the peers.
  auto live = conns;
  for (auto& c : live) c->shutdown_now();
  for (auto& c : conns) c->detach();
  for (auto& c : accept_q) c->detach();
}

std::expected<void, Error> EndpointImpl::bind(const asio::ip::udp::endpoint& at) {
  std::error_code ec;
  sock.open(at.protocol(), ec);
  if (!ec) sock.bind(at, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (!ec) local = sock.local_endpoint(ec);
  if (ec) {
    Error e = make_error(ErrorKind::io, ec.message());
    e.system = ec;
    return std::unexpected(std::move(e));
  }
  // Coalesced receive: a burst of equal-sized datagrams arrives in one read, with its segment
  // size in a control message. A kernel that refuses it hands them over one by one, which
  // receive_one handles the same way.
  const int on = 1;
  (void)::setsockopt(sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  return {};
}

void EndpointImpl::start_recv() {
  sock.async_wait(asio::socket_base::wait_read, [w = weak_from_this()](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto s = w.lock()) s->on_readable();
  });
}

void EndpointImpl::on_readable() {
  if (!sock.is_open()) return;
  // Take what else is queued before answering, so acknowledgements are coalesced.
  std::size_t datagrams = 0;
  bool drained = false;
  while (!drained && datagrams < kMaxDatagramsPerWake && sock.is_open())
    drained = !receive_one(datagrams);
  auto dirty = std::move(dirty_);
  dirty_.clear();
  // Posted, not immediate: a reader woken by these packets answers first, and its data then
  // carries the acknowledgement instead of a separate ACK-only packet.
  for (auto& c : dirty) c->schedule_flush();
  if (!sock.is_open()) return;
  if (drained) {
    start_recv();  // the socket is empty, so the next datagram wakes the reactor again
  } else {
    asio::post(io, [w = weak_from_this()] {
      if (auto s = w.lock()) s->on_readable();
    });
  }
}

bool EndpointImpl::receive_one(std::size_t& datagrams) {
  sockaddr_storage from_ss{};
  iovec iov{rxbuf_.data(), rxbuf_.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> ctl{};
  msghdr msg{};
  msg.msg_name = &from_ss;
  msg.msg_namelen = sizeof from_ss;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl.data();
  msg.msg_controllen = ctl.size();
  const ssize_t n = ::recvmsg(sock.native_handle(), &msg, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    ++datagrams;  // e.g. an ICMP error surfacing; the socket stays usable
    return true;
  }
  const auto len = static_cast<std::size_t>(n);
  std::size_t seg = len;  // not coalesced: one datagram
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v = 0;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      if (v > 0) seg = static_cast<std::size_t>(v);
    }
  }
  asio::ip::udp::endpoint from;
  // A cut datagram or a lost segment size cannot be split safely: drop it, QUIC recovers.
  if (msg.msg_namelen == 0 || msg.msg_namelen > from.capacity() ||
      (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    ++datagrams;
    return true;
  }
  std::memcpy(from.data(), &from_ss, msg.msg_namelen);
  from.resize(msg.msg_namelen);
  // Equal-sized segments, only the last may be shorter; each is a datagram of its own.
  for (std::size_t off = 0; off < len; off += seg) {
    on_datagram(rxbuf_.data() + off, std::min(seg, len - off), from);
    ++datagrams;
    if (!sock.is_open()) break;
  }
  if (len == 0) ++datagrams;
  return true;
}

void EndpointImpl::on_datagram(const std::uint8_t* data, std::size_t len,
                               const asio::ip::udp::endpoint& from) {
  // ngtcp2 asserts on an empty packet; UDP can carry one, and it holds nothing for us.
  if (len == 0) return;
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram that could be a client's first flight gets an answer (RFC 9000, 6.1),
    // so the server never amplifies small spoofed packets.
    if (server && !closed && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(vc, from);
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid.end()) {
    std::shared_ptr<ConnImpl> c = it->second;  // keeps it alive through the callbacks
    c->on_packet(from, data, len);
    if (std::find(dirty_.begin(), dirty_.end(), c) == dirty_.end()) dirty_.push_back(c);
    return;
  }
  if (!server) return;
  if ((data[0] & 0x80) == 0) {
    send_stateless_reset(vc, len, from);
    return;
  }
  if (!closed) accept_initial(data, len, from);
}

void EndpointImpl::accept_initial(const std::uint8_t* data, std::size_t len,
                                  const asio::ip::udp::endpoint& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // Only our Retry tokens mean anything here: we hand out no other kind.
  std::optional<ngtcp2_cid> retry_odcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    retry_odcid = verify_retry_token(hd, from);
    if (!retry_odcid) {
      // A client that followed a Retry takes no second one (RFC 9000, 8.1.2).
      send_invalid_token(hd, from);
      return;
    }
  }
  // Under load, make the client prove its address before it costs us any state.
  const AdmissionLimits& limits = config->admission;
  if (!retry_odcid && limits.retry_above != 0 && in_flight.total() > limits.retry_above) {
    send_retry(hd, from);
    return;
  }
  if (in_flight.try_admit(from.address()) != AddressCaps::Verdict::Admitted) return;
  auto c = std::make_shared<ConnImpl>(*this, true);
  c->hold_in_flight(from.address());
  if (!c->init_server(hd, from, *config, retry_odcid)) {
    c->release_in_flight();
    return;
  }
  // The client's first destination id routes its Initial retransmissions until it learns ours.
  c->add_cid(key_of(hd.dcid.data, hd.dcid.datalen));
  for (const auto& k : c->cids()) by_cid[k] = c;
  conns.push_back(c);
  c->on_packet(from, data, len);
  if (c->state() == ConnImpl::State::ended) return;
  accept_q.push_back(c);
  accept_ev.notify();
  dirty_.push_back(c);
}

std::optional<ngtcp2_cid> EndpointImpl::verify_retry_token(
    const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from) const {
  ngtcp2_cid odcid;
  if (ngtcp2_crypto_verify_retry_token(
          &odcid, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(), hd.version,
          reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
          static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, kRetryTokenLifetime, now_ts()) != 0)
    return std::nullopt;
  return odcid;
}

void EndpointImpl::send_retry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& to) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) return;
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size()),
      &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(txbuf.data(), txbuf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0) send(txbuf.data(), static_cast<std::size_t>(n), to);
}

void EndpointImpl::send_invalid_token(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& to) {
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      txbuf.data(), txbuf.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send(txbuf.data(), static_cast<std::size_t>(n), to);
}

void EndpointImpl::send_version_negotiation(const ngtcp2_version_cid& vc,
                                            const asio::ip::udp::endpoint& to) {
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t r = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &r, 1);
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      txbuf.data(), txbuf.size(), r, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(txbuf.data(), static_cast<std::size_t>(n), to);
}

void EndpointImpl::send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t len,
                                        const asio::ip::udp::endpoint& to) {
  // Smaller than what provoked it, so two endpoints can never loop (RFC 9000, 10.3).
  constexpr std::size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 16;
  if (len <= kMinReset + 1 || vc.dcidlen != kCidLen) return;
  const std::size_t total = std::min<std::size_t>(len - 1, 43);
  ngtcp2_cid cid;
  cid.datalen = vc.dcidlen;
  std::memcpy(cid.data, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  stateless_reset_token(token, cid);
  std::uint8_t rand[64];
  const std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(txbuf.data(), txbuf.size(), token, rand, randlen);
  if (n > 0) send(txbuf.data(), static_cast<std::size_t>(n), to);
}

void EndpointImpl::stateless_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(),
                                               &cid);
}

void EndpointImpl::send(const std::uint8_t* data, std::size_t len,
                        const asio::ip::udp::endpoint& to) {
  std::error_code ec;
  // Non-blocking: a full socket buffer is packet loss, which QUIC recovers from.
  sock.send_to(asio::buffer(data, len), to, 0, ec);
}

void EndpointImpl::send_to_path(const std::uint8_t* data, std::size_t len, const ngtcp2_addr& to) {
  asio::ip::udp::endpoint ep;
  if (to.addrlen == 0 || to.addrlen > ep.capacity()) return;
  std::memcpy(ep.data(), to.addr, to.addrlen);
  ep.resize(to.addrlen);
  send(data, len, ep);
}

void EndpointImpl::out_commit(std::size_t len, const ngtcp2_addr& to) {
  if (to.addrlen == 0 || to.addrlen > sizeof(sockaddr_storage)) return;
  std::memcpy(&out_addr_[out_n_], to.addr, to.addrlen);
  out_addrlen_[out_n_] = to.addrlen;
  out_len_[out_n_] = len;
  out_off_ += len;
  if (++out_n_ == kBatch || out_data_.size() - out_off_ < kSlot) out_send();
}

void EndpointImpl::out_send() {
  if (out_n_ == 0) return;
  constexpr std::size_t kMaxSegments = 64;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kBatch> ctl{};
  std::size_t nmsg = 0;
  std::size_t off = 0;
  for (std::size_t i = 0; i < out_n_;) {
    // A run: same destination, equal sizes, only the last may be shorter.
    std::size_t j = i + 1;
    std::size_t bytes = out_len_[i];
    while (gso_ && j < out_n_ && j - i < kMaxSegments && out_len_[j - 1] == out_len_[i] &&
           out_len_[j] <= out_len_[i] && out_addrlen_[j] == out_addrlen_[i] &&
           std::memcmp(&out_addr_[j], &out_addr_[i], out_addrlen_[i]) == 0) {
      bytes += out_len_[j];
      ++j;
    }
    mmsghdr& m = msgs[nmsg];
    iov[nmsg].iov_base = out_data_.data() + off;
    iov[nmsg].iov_len = bytes;
    m.msg_hdr.msg_name = &out_addr_[i];
    m.msg_hdr.msg_namelen = out_addrlen_[i];
    m.msg_hdr.msg_iov = &iov[nmsg];
    m.msg_hdr.msg_iovlen = 1;
    if (j - i > 1) {
      m.msg_hdr.msg_control = ctl[nmsg].data();
      m.msg_hdr.msg_controllen = ctl[nmsg].size();
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(out_len_[i]);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    off += bytes;
    ++nmsg;
    i = j;
  }
  // Non-blocking; whatever the kernel does not take counts as packet loss.
  std::size_t done = 0;
  while (done < nmsg) {
    const int n =
        ::sendmmsg(sock.native_handle(), msgs.data() + done, static_cast<unsigned>(nmsg - done), 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EIO || errno == EINVAL) && gso_ &&
        msgs[done].msg_hdr.msg_control != nullptr) {
      gso_ = false;  // no segmentation offload here; later batches go one datagram each
      break;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ++done;  // skip the refused one
      continue;
    }
    break;
  }
  out_n_ = 0;
  out_off_ = 0;
}

void EndpointImpl::add_cid(const std::uint8_t* cid, std::size_t len,
                           const std::shared_ptr<ConnImpl>& c) {
  by_cid[key_of(cid, len)] = c;
}

void EndpointImpl::remove_cid(const std::uint8_t* cid, std::size_t len) {
  by_cid.erase(key_of(cid, len));
}

void EndpointImpl::remove_conn(ConnImpl* c) {
  for (const auto& k : c->cids()) {
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second.get() == c) by_cid.erase(it);
  }
  std::erase_if(accept_q, [c](const auto& p) { return p.get() == c; });
  std::erase_if(dirty_, [c](const auto& p) { return p.get() == c; });
  std::erase_if(conns, [c](const auto& p) { return p.get() == c; });  // may destroy c
}

std::size_t EndpointImpl::live_count() const {
  return static_cast<std::size_t>(
      std::count_if(conns.begin(), conns.end(), [](const auto& c) { return !c->ended(); }));
}

}  // namespace detail

using detail::ConnHandle;
using detail::ConnImpl;
using detail::EndpointImpl;
using detail::simple;

// ---- Endpoint ----

std::expected<Endpoint, Error> Endpoint::client(asio::io_context& io,
                                                const asio::ip::udp::endpoint& local) {
  auto impl = std::make_shared<EndpointImpl>(io, false);
  if (auto r = impl->bind(local); !r) return std::unexpected(r.error());
  impl->start_recv();
  return Endpoint(std::move(impl));
}

std::expected<Endpoint, Error> Endpoint::server(asio::io_context& io,
                                                const asio::ip::udp::endpoint& local,
                                                ServerConfig config) {
  auto impl = std::make_shared<EndpointImpl>(io, true);
  // Forgeable Retry tokens would let anyone past the address check.
  if (gnutls_rnd(GNUTLS_RND_KEY, impl->token_secret.data(), impl->token_secret.size()) != 0) {
    Error e = simple(ErrorKind::io);
    e.detail = "no secure random source for the Retry token key";
    return std::unexpected(std::move(e));
  }
  impl->in_flight = AddressCaps(config.admission.in_flight);
  impl->config.emplace(std::move(config));
  if (auto r = impl->bind(local); !r) return std::unexpected(r.error());
  impl->start_recv();
  return Endpoint(std::move(impl));
}

std::expected<Connection, Error> Endpoint::start_connect(const asio::ip::udp::endpoint& remote,
                                                         std::string_view server_name,
                                                         const ClientConfig& config) {
  EndpointImpl& ep = *impl_;
  if (ep.closed) return std::unexpected(simple(ErrorKind::endpoint_closed));
  auto refuse = [](std::string detail) {
    Error e = simple(ErrorKind::connect_refused);
    e.detail = std::move(detail);
    return std::unexpected(e);
  };
  if (remote.protocol() != ep.local.protocol())
    return refuse(
        fmt::format("address {} is not of the endpoint's family", remote.address().to_string()));
  if (remote.port() == 0 || remote.address().is_unspecified() || remote.address().is_multicast())
    return refuse(
        fmt::format("invalid remote address {}:{}", remote.address().to_string(), remote.port()));
  if (server_name.empty() || server_name.size() > 253 ||
      server_name.find_first_of(std::string_view("\0 /\\", 4)) != std::string_view::npos)
    return refuse(fmt::format("invalid server name \"{}\"", server_name));
  auto c = std::make_shared<ConnImpl>(ep, false);
  if (auto r = c->init_client(remote, server_name, config); !r) return std::unexpected(r.error());
  for (const auto& k : c->cids()) ep.by_cid[k] = c;
  ep.conns.push_back(c);
  c->flush();  // first Initial
  return Connection(std::make_shared<ConnHandle>(impl_, std::move(c)));
}

asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(
    const asio::ip::udp::endpoint& remote, std::string_view server_name,
    const ClientConfig& config) {
  auto conn = start_connect(remote, server_name, config);
  if (!conn) co_return std::unexpected(conn.error());
  if (auto r = co_await conn->handshake(); !r) co_return std::unexpected(r.error());
  co_return std::move(*conn);
}

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
  auto impl = impl_;
  for (;;) {
    if (!impl->accept_q.empty()) {
      auto c = std::move(impl->accept_q.front());
      impl->accept_q.pop_front();
      co_return Connection(std::make_shared<ConnHandle>(impl, std::move(c)));
    }
    if (impl->closed || !impl->server) co_return std::nullopt;
    if (!co_await impl->accept_ev.wait()) co_return std::nullopt;
  }
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  EndpointImpl& ep = *impl_;
  ep.closed = true;
  ep.close_code = code;
  ep.close_reason = std::string(reason);
  auto conns = ep.conns;
  for (auto& c : conns) c->close(code, reason);
  ep.accept_q.clear();
  ep.accept_ev.notify();
}

asio::awaitable<bool> Endpoint::wait_idle(std::chrono::nanoseconds bound) {
  auto impl = impl_;
  const auto deadline = detail::Clock::now() + bound;
  asio::steady_timer t(impl->io);
  while (impl->live_count() > 0) {
    const auto now = detail::Clock::now();
    if (now >= deadline) co_return false;
    t.expires_at(std::min(deadline, now + std::chrono::milliseconds(5)));
    auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return impl->live_count() == 0;
  }
  co_return true;
}

std::size_t Endpoint::connection_count() const {
  return impl_->live_count();
}
asio::ip::udp::endpoint Endpoint::local_address() const {
  return impl_->local;
}

}  // namespace vl::quic
