// The attacking clients: member sessions over our QUIC layer from chosen source addresses,
// and blocking voice sockets on the same addresses.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "stress.hpp"
#include "vl/client_core/framing.hpp"
#include "vl/client_core/tls.hpp"
#include "vl/protocol/voice.hpp"
#include "vl/runtime/deadline.hpp"

namespace vl::stress {

namespace proto = vl::protocol;

asio::ip::address_v4 source_ip(const Options& o, std::uint32_t i) {
  return asio::ip::address_v4(0x7f000000u + o.first_source + i);
}

quic::ClientConfig client_config(std::chrono::milliseconds keep_alive,
                                 std::chrono::milliseconds idle_timeout) {
  const auto alpn =
      std::span(reinterpret_cast<const std::uint8_t*>(proto::kAlpn.data()), proto::kAlpn.size());
  // Neither part can fail for these inputs (no roots, a small timeout).
  return *client_core::quic_client_config(std::nullopt, alpn, keep_alive, idle_timeout);
}

// ---- VoiceSocket ----

std::expected<VoiceSocket, std::string> VoiceSocket::bind(const asio::ip::address_v4& ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("voice socket: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip.to_uint());
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const std::string text = std::strerror(errno);
    ::close(fd);
    return std::unexpected(fmt::format("bind voice socket on {}: {}", ip.to_string(), text));
  }
  // Room for bursts the measuring thread has not read yet.
  const int size = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return VoiceSocket(fd, udp::endpoint(ip, ntohs(a.sin_port)));
}

VoiceSocket::~VoiceSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool VoiceSocket::send(const udp::endpoint& to, std::uint64_t token, std::uint32_t seq,
                       std::span<const std::uint8_t> payload) const {
  std::array<std::uint8_t, proto::kMaxVoiceDatagram> buf{};
  const auto n = proto::build_client_datagram(buf, token, seq, payload);
  if (!n) return false;
  return ::sendto(fd_, buf.data(), *n, MSG_DONTWAIT, to.data(), to.size()) >= 0;
}

std::optional<std::vector<std::uint8_t>> VoiceSocket::receive(
    std::chrono::milliseconds wait) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buf(proto::kMaxVoiceDatagram);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// ---- Peer ----

std::uint8_t Peer::first_channel(proto::ChannelKind kind) const {
  for (const auto& c : welcome.channels)
    if (c.kind == kind) return c.id;
  return kind == proto::ChannelKind::Voice ? 0 : 1;
}

namespace {

proto::ClientToken random_token() {
  proto::ClientToken t{};
  gnutls_rnd(GNUTLS_RND_NONCE, t.data(), t.size());
  return t;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<Peer>, std::string>> connect_peer(
    asio::io_context& io, Target target, asio::ip::address_v4 source, std::string name,
    std::chrono::milliseconds bound) {
  auto fail = [&](std::string what) {
    return std::unexpected(fmt::format("{} from {}: {}", name, source.to_string(), what));
  };
  auto voice = VoiceSocket::bind(source);
  if (!voice) co_return fail(voice.error());
  auto endpoint = quic::Endpoint::client(io, udp::endpoint(source, 0));
  if (!endpoint) co_return fail(endpoint.error().message());
  // Keep-alive well inside the server's idle timeout: these sessions stay until we drop them.
  const auto config = client_config(std::chrono::seconds(5), std::chrono::seconds(120));
  auto conn = endpoint->start_connect(target.control, target.server_name, config);
  if (!conn) co_return fail(conn.error().message());
  auto hs = co_await runtime::with_timeout(bound, conn->handshake());
  if (!hs) co_return fail("handshake timed out");
  if (!*hs) co_return fail(hs->error().message());
  auto stream = conn->open_bi();
  if (!stream) co_return fail(stream.error().message());

  proto::client::Hello hello;
  hello.client_token = random_token();
  hello.name = name;
  proto::ClientMessage msg = std::move(hello);
  if (auto w = co_await client_core::write_frame(*stream, std::move(msg)); !w)
    co_return fail(w.error().message());
  auto answer = co_await runtime::with_timeout(bound, client_core::read_frame(*stream));
  if (!answer) co_return fail("no Welcome in time");
  if (!*answer) co_return fail(answer->error().message());
  auto* welcome = std::get_if<proto::server::Welcome>(&**answer);
  if (welcome == nullptr) {
    if (auto* e = std::get_if<proto::server::Error>(&**answer))
      co_return fail(fmt::format("refused: {}", e->message));
    co_return fail("first answer was not Welcome");
  }
  const udp::endpoint voice_to(target.control.address(), welcome->voice_port);
  auto peer =
      std::make_shared<Peer>(Peer{std::move(*endpoint), std::move(*conn), std::move(*stream),
                                  std::move(*welcome), std::move(*voice), voice_to});
  // The relay learns our voice address from our own datagrams only.
  peer->send_voice({});
  co_return peer;
}

asio::awaitable<bool> send_message(std::shared_ptr<Peer> peer, proto::ClientMessage msg) {
  auto w = co_await client_core::write_frame(peer->stream, std::move(msg));
  co_return w.has_value();
}

asio::awaitable<void> drain(std::shared_ptr<Peer> peer, std::shared_ptr<ReadCounts> counts) {
  for (;;) {
    auto m = co_await client_core::read_frame(peer->stream);
    if (!m) break;
    counts->frames.fetch_add(1, std::memory_order_relaxed);
    if (std::holds_alternative<proto::server::MessagePosted>(*m))
      counts->posted.fetch_add(1, std::memory_order_relaxed);
    if (std::holds_alternative<proto::server::Error>(*m))
      counts->errors.fetch_add(1, std::memory_order_relaxed);
  }
  counts->ended = true;
}

namespace {

asio::awaitable<std::expected<std::vector<std::shared_ptr<Peer>>, std::string>> connect_all(
    asio::io_context& io, Target target, std::vector<asio::ip::address_v4> sources,
    std::string name, std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<Peer>> peers;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto p = co_await connect_peer(io, target, sources[i], fmt::format("{}{}", name, i), bound);
    if (!p) co_return std::unexpected(p.error());
    peers.push_back(std::move(*p));
  }
  co_return peers;
}

}  // namespace

std::expected<std::vector<std::shared_ptr<Peer>>, std::string> connect_peers(
    AttackContext& ctx, std::uint32_t first, std::uint32_t n, const std::string& name) {
  std::vector<asio::ip::address_v4> sources;
  for (std::uint32_t i = 0; i < n; ++i) sources.push_back(source_ip(ctx.options, first + i));
  auto peers = on_io(
      ctx.io, connect_all(ctx.io, ctx.target, std::move(sources), name, std::chrono::seconds(10)));
  if (peers)
    for (auto& p : *peers) ctx.park(p);
  return peers;
}

}  // namespace vl::stress
