// The voice relay's socket loop: batched receives, the relay rule per datagram, and the copies
// of a whole receive batch sent in one batch.
#include "vl/server/voice.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vl/protocol/voice.hpp"
#include "vl/runtime/log.hpp"
#include "vl/server/address.hpp"
#include "vl/telemetry/event.hpp"

namespace vl::server {

namespace {

using Endpoint = asio::ip::udp::endpoint;
using vl::log::kv;

constexpr std::string_view kServerTarget = "voice_lumna_server";
// Datagrams taken from the kernel per receive call; the rule runs for each in turn, then all
// their copies leave together: one call each way per batch.
constexpr std::size_t kReceiveBatch = 16;
constexpr std::size_t kBufferSize = protocol::kMaxVoiceDatagram;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

Endpoint to_endpoint(const sockaddr_storage& from, socklen_t len) {
  Endpoint ep;
  const std::size_t n = std::min<std::size_t>(len, ep.capacity());
  std::memcpy(ep.data(), &from, n);
  ep.resize(n);
  return ep;
}

std::string errno_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// Set by the stop watcher, read by the relay; both run on the same single-threaded loop.
struct StopFlag {
  bool fired = false;
};

// Waits for the stop signal, then wakes the relay out of its socket wait.
asio::awaitable<void> watch_stop(runtime::WatchReceiver<bool> stop, std::shared_ptr<StopFlag> flag,
                                 std::shared_ptr<VoiceSocket> socket) {
  co_await stop.changed();
  flag->fired = true;
  std::error_code ignored;
  socket->cancel(ignored);
}

// The relay's state; used by the relay task alone, so nothing here is locked.
class Relay {
 public:
  Relay(std::shared_ptr<VoiceSocket> socket, StatePtr state, std::shared_ptr<VoiceStats> stats,
        VoiceBudget budget)
      : socket_(std::move(socket)),
        state_(std::move(state)),
        stats_(std::move(stats)),
        budget_(budget),
        buffers_(kReceiveBatch * kBufferSize, 0) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      recv_iov_[i] = iovec{buffers_.data() + i * kBufferSize, kBufferSize};
      recv_msgs_[i] = mmsghdr{};
      recv_msgs_[i].msg_hdr.msg_iov = &recv_iov_[i];
      recv_msgs_[i].msg_hdr.msg_iovlen = 1;
      recv_msgs_[i].msg_hdr.msg_name = &recv_from_[i];
    }
  }

  asio::awaitable<void> run(const StopFlag& stop) {
    const int fd = socket_->native_handle();
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      if (stop.fired) {
        VL_DEBUG(kVoiceTarget, "voice: shutdown received");
        co_return;
      }
      for (auto& m : recv_msgs_) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      // Longer datagrams are cut to the buffer's 1500 bytes; msg_len is what was copied.
      const int got = ::recvmmsg(fd, recv_msgs_.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (!would_block(err))
          VL_WARN(kVoiceTarget, "voice: recv_from", kv("err", errno_text(err)));
        co_await socket_->async_wait(asio::socket_base::wait_read, kAsTuple);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      // The rule runs for each datagram in order; their copies then leave in one sendmmsg, in
      // the same order, each datagram still in its own receive buffer.
      batch_.clear();
      for (int i = 0; i < got; ++i) {
        auto& hdr = recv_msgs_[static_cast<std::size_t>(i)];
        std::uint8_t* data = buffers_.data() + static_cast<std::size_t>(i) * kBufferSize;
        const Endpoint from =
            to_endpoint(recv_from_[static_cast<std::size_t>(i)], hdr.msg_hdr.msg_namelen);
        stats_->packets_received.fetch_add(1, std::memory_order_relaxed);
        const auto route =
            route_datagram(*state_, std::span(data, hdr.msg_len), from, now, budget_, targets_);
        if (!route) {
          count_drop(from, route.error());
          continue;
        }
        if (route->targets.empty()) continue;
        send_iov_[static_cast<std::size_t>(i)] =
            iovec{const_cast<std::uint8_t*>(route->datagram.data()), route->datagram.size()};
        for (auto& target : route->targets)
          batch_.push_back(
              Copy{target.user_id, std::move(target.addr), static_cast<std::size_t>(i)});
      }
      const std::size_t copies = fill_send_list();
      // Sending: every copy, waiting while the socket takes nothing.
      std::size_t next = 0;
      std::uint64_t sent = 0;
      std::uint64_t bytes = 0;
      while (next < copies) {
        const int n = ::sendmmsg(fd, send_msgs_.data() + next, static_cast<unsigned>(copies - next),
                                 MSG_DONTWAIT);
        if (n > 0) {
          for (std::size_t k = next; k < next + static_cast<std::size_t>(n); ++k)
            bytes += send_msgs_[k].msg_hdr.msg_iov->iov_len;
          sent += static_cast<std::uint64_t>(n);
          next += static_cast<std::size_t>(n);
          continue;
        }
        const int err = n < 0 ? errno : EAGAIN;
        if (err == EINTR) continue;
        if (would_block(err)) {
          co_await socket_->async_wait(asio::socket_base::wait_write, kAsTuple);
          continue;
        }
        VL_TRACE(kVoiceTarget, "voice: send_to", kv("user_id", batch_[next].user_id),
                 kv("err", errno_text(err)));
        ++next;
      }
      if (sent > 0) {
        stats_->packets_forwarded.fetch_add(sent, std::memory_order_relaxed);
        stats_->bytes_forwarded.fetch_add(bytes, std::memory_order_relaxed);
      }
      // The control connections share this loop: under any voice load they get a turn between
      // two batches.
      co_await asio::post(executor, asio::use_awaitable);
    }
  }

 private:
  void count_drop(const Endpoint& from, const VoiceDrop& why) {
    switch (why.kind) {
      case VoiceDrop::Kind::ShortDatagram:
        stats_->drop_short.fetch_add(1, std::memory_order_relaxed);
        break;
      case VoiceDrop::Kind::UnknownToken:
        stats_->drop_unknown_token.fetch_add(1, std::memory_order_relaxed);
        break;
      case VoiceDrop::Kind::NoChannel:
        stats_->drop_no_channel.fetch_add(1, std::memory_order_relaxed);
        break;
      case VoiceDrop::Kind::RateLimited:
        stats_->drop_rate_limited.fetch_add(1, std::memory_order_relaxed);
        break;
      case VoiceDrop::Kind::WrongSource:
        stats_->drop_wrong_source.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    VL_TRACE(kVoiceTarget, "voice: dropped", kv("from", format_peer(from)),
             kv("err", why.message()));
  }

  // One message per copy of the batch, each pointing at its datagram; returns how many.
  std::size_t fill_send_list() {
    if (send_msgs_.size() < batch_.size()) send_msgs_.resize(batch_.size());
    for (std::size_t k = 0; k < batch_.size(); ++k) {
      Copy& copy = batch_[k];
      mmsghdr& m = send_msgs_[k];
      m = mmsghdr{};
      m.msg_hdr.msg_name = copy.addr.data();
      m.msg_hdr.msg_namelen = static_cast<socklen_t>(copy.addr.size());
      m.msg_hdr.msg_iov = &send_iov_[copy.datagram];
      m.msg_hdr.msg_iovlen = 1;
    }
    return batch_.size();
  }

  // A relayed datagram's copy for one recipient.
  struct Copy {
    std::uint32_t user_id;
    Endpoint addr;
    std::size_t datagram;  // index in the receive batch
  };

  std::shared_ptr<VoiceSocket> socket_;
  StatePtr state_;
  std::shared_ptr<VoiceStats> stats_;
  const VoiceBudget budget_;
  // Receive side: kReceiveBatch zero-filled buffers of 1500 bytes, allocated once; the header
  // rewrite happens inside them.
  std::vector<std::uint8_t> buffers_;
  std::array<iovec, kReceiveBatch> recv_iov_{};
  std::array<mmsghdr, kReceiveBatch> recv_msgs_{};
  std::array<sockaddr_storage, kReceiveBatch> recv_from_{};
  // Send side: the recipients of the datagram in hand (refilled by the rule), every copy of the
  // batch, and one message per copy; each grows to the largest batch seen and is reused. The
  // messages point into batch_ and send_iov_.
  std::vector<RelayTarget> targets_;
  std::vector<Copy> batch_;
  std::array<iovec, kReceiveBatch> send_iov_{};
  std::vector<mmsghdr> send_msgs_;
};

}  // namespace

std::expected<std::shared_ptr<VoiceSocket>, std::error_code> open_voice_socket(
    asio::io_context& io, const asio::ip::udp::endpoint& addr) {
  auto socket = std::make_shared<VoiceSocket>(io);
  std::error_code ec;
  if (socket->open(addr.protocol(), ec); ec) return std::unexpected(ec);
  std::error_code ignored;  // the kernel may cap or refuse the size; the default then stays
  socket->set_option(asio::socket_base::receive_buffer_size(kVoiceReceiveBuffer), ignored);
  if (socket->bind(addr, ec); ec) return std::unexpected(ec);
  if (socket->non_blocking(true, ec); ec) return std::unexpected(ec);
  return socket;
}

asio::awaitable<void> voice_relay_task(std::shared_ptr<VoiceSocket> socket, StatePtr state,
                                       std::shared_ptr<VoiceStats> stats, VoiceBudget budget,
                                       runtime::WatchReceiver<bool> stop,
                                       telemetry::TelemetryClient telemetry) {
  std::error_code ec;
  const Endpoint local = socket->local_endpoint(ec);
  if (ec) {
    auto event = telemetry::Event::make(telemetry::EventKind::Error);
    event.level = telemetry::EventLevel::Error;
    event.message = fmt::format("voice task: {}", ec.message());
    telemetry.send(std::move(event));
    VL_ERROR(kServerTarget, "voice task", kv("err", ec.message()));
    co_return;
  }
  auto relay = std::make_unique<Relay>(socket, std::move(state), std::move(stats), budget);
  VL_DEBUG(kVoiceTarget, "voice: ready", kv("local", format_peer(local)));

  auto flag = std::make_shared<StopFlag>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watch_stop(std::move(stop), flag, socket), asio::detached);
  co_await relay->run(*flag);
}

}  // namespace vl::server
