// Chat bursts against subscribers that read: one member, then five at once, write 1000 posts and
// 1000 edits back to back, then post at the chat budget's rate, while five subscribers read
// everything (two of them behind a path with 50 ms of delay each way) and an honest member posts
// every 2 s. Measures which readers the server ended, what they missed, and how the honest
// member's posts fared.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <deque>
#include <map>
#include <thread>

#include "stress.hpp"
#include "vl/client_core/framing.hpp"
#include "vl/protocol/frame.hpp"

namespace vl::stress {

namespace proto = vl::protocol;

namespace {

using asio::experimental::as_tuple;

constexpr std::size_t kBody = 4096;
constexpr int kPerKind = 1000;  // posts, then edits, in one burst
constexpr std::uint32_t kFlooders = 5;
constexpr auto kHonestEvery = std::chrono::seconds(2);
constexpr auto kLinkDelay = std::chrono::milliseconds(50);
// What the server charges a post against its chat budget besides the body.
constexpr std::uint32_t kPostCharge = kBody + 512;
constexpr std::string_view kMarker = "end of the burst";

// ---- a UDP path with a fixed delay each way ----

// Forwards the datagrams of one client to the server and back, each held for `delay`. The
// client sends to address(); the server sees the link's own address.
class DelayLink : public std::enable_shared_from_this<DelayLink> {
 public:
  DelayLink(asio::io_context& io, udp::endpoint server, std::chrono::milliseconds delay)
      : front_(io), back_(io), server_(server), delay_(delay), timer_(io) {}

  static std::expected<std::shared_ptr<DelayLink>, std::string> open(
      asio::io_context& io, asio::ip::address_v4 ip, udp::endpoint server,
      std::chrono::milliseconds delay) {
    auto link = std::make_shared<DelayLink>(io, server, delay);
    for (auto* s : {&link->front_, &link->back_}) {
      std::error_code ec;
      s->open(udp::v4(), ec);
      if (!ec) s->bind(udp::endpoint(ip, 0), ec);
      // Room for a burst the loop has not read yet: a datagram lost here is the link's fault.
      if (!ec) s->set_option(asio::socket_base::receive_buffer_size(8 * 1024 * 1024), ec);
      if (ec)
        return std::unexpected(fmt::format("delay link on {}: {}", ip.to_string(), ec.message()));
    }
    asio::co_spawn(io, link->receive(true), asio::detached);
    asio::co_spawn(io, link->receive(false), asio::detached);
    return link;
  }

  udp::endpoint address() const {
    std::error_code ec;
    return front_.local_endpoint(ec);
  }

 private:
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    bool to_server;
  };

  asio::awaitable<void> receive(bool from_client) {
    auto self = shared_from_this();
    auto& sock = from_client ? front_ : back_;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] =
          co_await sock.async_receive_from(asio::buffer(buf), from, as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      if (from_client) {
        client_ = from;
      } else if (from != server_) {
        continue;
      }
      // One delay for every datagram keeps the queue in order of release.
      held_.push_back(
          {Clock::now() + delay_, {buf.begin(), buf.begin() + static_cast<long>(n)}, from_client});
      if (held_.size() == 1) arm();
    }
  }

  void arm() {
    timer_.expires_at(held_.front().due);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->release();
    });
  }

  void release() {
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().due <= now) {
      const Held& h = held_.front();
      std::error_code ec;
      if (h.to_server) {
        back_.send_to(asio::buffer(h.bytes), server_, 0, ec);
      } else if (client_) {
        front_.send_to(asio::buffer(h.bytes), *client_, 0, ec);
      }
      held_.pop_front();
    }
    if (!held_.empty()) arm();
  }

  udp::socket front_, back_;
  udp::endpoint server_;
  std::optional<udp::endpoint> client_;
  std::chrono::milliseconds delay_;
  asio::steady_timer timer_;
  std::deque<Held> held_;  // touched only on the attack loop
};

// ---- what each client got ----

// Written by the client's reading task on the attack loop, read by the attack thread.
struct ChatTally {
  std::mutex mutex;
  bool history = false;
  std::uint64_t chat = 0;  // MessagePosted and MessageEdited, before the marker
  std::uint64_t errors = 0;
  std::uint64_t pong = 0;  // the last Pong's nonce
  bool marker = false;
  bool ended = false;
  std::map<std::uint32_t, std::uint64_t> last_post;  // author's user id: id of the last post
  // The honest member's own posts: when each was sent and how long its broadcast took.
  std::uint32_t me = 0;
  std::map<std::uint64_t, Clock::time_point> sent;
  std::vector<double> echo_ms;
};

std::string honest_body(std::uint64_t n) {
  std::string body = fmt::format("honest {} ", n);
  body.resize(kBody, 'h');
  return body;
}

std::optional<std::uint64_t> honest_number(const std::string& body) {
  if (!body.starts_with("honest ")) return std::nullopt;
  const auto end = body.find(' ', 7);
  std::uint64_t n = 0;
  for (std::size_t i = 7; i < end && i < body.size(); ++i) {
    if (body[i] < '0' || body[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(body[i] - '0');
  }
  return n;
}

void count(ChatTally& t, const proto::ServerMessage& m) {
  std::lock_guard lock(t.mutex);
  if (const auto* p = std::get_if<proto::server::MessagePosted>(&m)) {
    if (p->msg.body == kMarker) {
      t.marker = true;
      return;
    }
    if (!t.marker) ++t.chat;
    t.last_post[p->msg.user_id] = p->msg.id;
    const auto n = p->msg.user_id == t.me ? honest_number(p->msg.body) : std::nullopt;
    if (n && t.sent.contains(*n)) t.echo_ms.push_back(ms_since(t.sent.at(*n)));
  } else if (std::holds_alternative<proto::server::MessageEdited>(m)) {
    if (!t.marker) ++t.chat;
  } else if (std::holds_alternative<proto::server::MessageHistory>(m)) {
    t.history = true;
  } else if (std::holds_alternative<proto::server::Error>(m)) {
    ++t.errors;
  } else if (const auto* pong = std::get_if<proto::server::Pong>(&m)) {
    t.pong = pong->nonce;
  }
}

asio::awaitable<void> read_chat(std::shared_ptr<Peer> peer, std::shared_ptr<ChatTally> t) {
  for (;;) {
    auto m = co_await client_core::read_frame(peer->stream);
    if (!m) break;
    count(*t, *m);
  }
  std::lock_guard lock(t->mutex);
  t->ended = true;
}

std::shared_ptr<ChatTally> start_reading(AttackContext& ctx, const std::shared_ptr<Peer>& p) {
  auto t = std::make_shared<ChatTally>();
  t->me = p->welcome.identity.user_id;
  ctx.park(t);
  asio::co_spawn(ctx.io, read_chat(p, t), asio::detached);
  return t;
}

// Waits (at most `bound`) until `pred` holds for every tally; whether it did.
bool wait_all(const std::vector<std::shared_ptr<ChatTally>>& ts,
              const std::function<bool(const ChatTally&)>& pred, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  for (;;) {
    const bool all = std::ranges::all_of(ts, [&](const auto& t) {
      std::lock_guard lock(t->mutex);
      return pred(*t);
    });
    if (all || Clock::now() >= end) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::uint8_t> frames(const std::vector<proto::ClientMessage>& msgs) {
  std::vector<std::uint8_t> out;
  for (const auto& m : msgs) {
    auto f = proto::encode_frame(m);
    if (f) out.insert(out.end(), f->begin(), f->end());
  }
  return out;
}

// 1000 posts and 1000 edits of the member's own message, written back to back.
std::vector<std::uint8_t> burst_of(std::uint8_t channel, std::uint64_t own_message) {
  const std::string body(kBody, 'f');
  std::vector<proto::ClientMessage> msgs(kPerKind,
                                         proto::client::PostMessage{channel, std::nullopt, body});
  msgs.insert(msgs.end(), kPerKind, proto::client::EditMessage{own_message, body});
  return frames(msgs);
}

struct Sent {
  std::vector<std::uint64_t> per_flooder;
  std::uint64_t honest = 0;
};

// The whole timeline on the attack loop: the bursts, the posts at the budget's rate and the
// honest member's posts, then a Ping from every poster.
asio::awaitable<Sent> timeline(std::vector<std::shared_ptr<Peer>> flooders,
                               std::vector<std::uint64_t> own, std::shared_ptr<Peer> honest,
                               std::shared_ptr<ChatTally> honest_tally, std::uint8_t channel,
                               std::uint32_t rate, Clock::time_point t0,
                               std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Sent sent;
  sent.per_flooder.assign(flooders.size(), 1);  // the message each edits
  const auto end = t0 + duration;
  const auto phase2 = t0 + duration / 6;
  const auto phase3 = t0 + duration / 3;
  const auto interval = std::chrono::microseconds(1'000'000ull * kPostCharge / rate);
  const proto::ClientMessage post =
      proto::client::PostMessage{channel, std::nullopt, std::string(kBody, 'f')};
  auto next_honest = t0;
  auto next_post = phase3;
  bool first_burst = false, all_burst = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (!first_burst) {
      first_burst = true;
      const auto bytes = burst_of(channel, own[0]);
      if (co_await flooders[0]->stream.write_all(bytes)) sent.per_flooder[0] += 2 * kPerKind;
    }
    if (!all_burst && now >= phase2) {
      all_burst = true;
      for (std::size_t i = 0; i < flooders.size(); ++i) {
        const auto bytes = burst_of(channel, own[i]);
        if (co_await flooders[i]->stream.write_all(bytes)) sent.per_flooder[i] += 2 * kPerKind;
      }
    }
    if (now >= next_post) {
      for (std::size_t i = 0; i < flooders.size(); ++i) {
        proto::ClientMessage copy = post;
        if (co_await send_message(flooders[i], std::move(copy))) ++sent.per_flooder[i];
      }
      next_post += interval;
    }
    if (now >= next_honest) {
      {
        std::lock_guard lock(honest_tally->mutex);
        honest_tally->sent[sent.honest] = Clock::now();
      }
      proto::ClientMessage mine =
          proto::client::PostMessage{channel, std::nullopt, honest_body(sent.honest)};
      co_await send_message(honest, std::move(mine));
      ++sent.honest;
      next_honest += kHonestEvery;
    }
    auto wake = std::min({next_honest, all_burst ? next_post : phase2, end});
    timer.expires_at(wake);
    co_await timer.async_wait(as_tuple(asio::use_awaitable));
  }
  // Everything a poster was answered comes before its Pong.
  for (auto& p : flooders) {
    proto::ClientMessage ping = proto::client::Ping{7};
    co_await send_message(p, std::move(ping));
  }
  proto::ClientMessage ping = proto::client::Ping{7};
  co_await send_message(honest, std::move(ping));
  co_return sent;
}

}  // namespace

void run_chat_burst(AttackContext& ctx) {
  const Options& o = ctx.options;
  const std::uint32_t n_readers = o.count ? o.count : 5;
  const std::uint32_t delayed = std::min<std::uint32_t>(2, n_readers);
  const std::uint32_t rate = o.rate ? o.rate : 16 * 1024;
  // Flooders from the first addresses, then the honest member, then the readers.
  auto direct = connect_peers(ctx, 0, kFlooders + 1 + n_readers - delayed, "chat");
  if (!direct) {
    ctx.report.line("error", direct.error());
    return;
  }
  std::vector<std::shared_ptr<Peer>> flooders(direct->begin(), direct->begin() + kFlooders);
  const auto honest = (*direct)[kFlooders];
  std::vector<std::shared_ptr<Peer>> readers(direct->begin() + kFlooders + 1, direct->end());
  for (std::uint32_t i = 0; i < delayed; ++i) {
    const std::uint32_t at = kFlooders + 1 + n_readers + 2 * i;
    auto link =
        on_io(ctx.io,
              [](asio::io_context& io, asio::ip::address_v4 ip, udp::endpoint to)
                  -> asio::awaitable<std::expected<std::shared_ptr<DelayLink>, std::string>> {
                co_return DelayLink::open(io, ip, to, kLinkDelay);
              }(ctx.io, source_ip(o, at), ctx.target.control));
    if (!link) {
      ctx.report.line("error", link.error());
      return;
    }
    ctx.park(*link);
    Target via = ctx.target;
    via.control = (*link)->address();
    auto p = on_io(ctx.io, connect_peer(ctx.io, via, source_ip(o, at + 1),
                                        fmt::format("delayed{}", i), std::chrono::seconds(10)));
    if (!p) {
      ctx.report.line("error", p.error());
      return;
    }
    ctx.park(*p);
    readers.push_back(*p);
  }

  const std::uint8_t channel = honest->first_channel(proto::ChannelKind::Threaded);
  std::vector<std::shared_ptr<ChatTally>> reader_tallies, flooder_tallies;
  for (const auto& p : readers) reader_tallies.push_back(start_reading(ctx, p));
  for (const auto& p : flooders) flooder_tallies.push_back(start_reading(ctx, p));
  const auto honest_tally = start_reading(ctx, honest);
  std::vector<std::shared_ptr<Peer>> subscribers = readers;
  subscribers.push_back(honest);
  auto send_each = [&](const std::vector<std::shared_ptr<Peer>>& ps, proto::ClientMessage m) {
    on_io(
        ctx.io,
        [](std::vector<std::shared_ptr<Peer>> ps, proto::ClientMessage m) -> asio::awaitable<bool> {
          for (auto& p : ps) {
            proto::ClientMessage copy = m;
            co_await send_message(p, std::move(copy));
          }
          co_return true;
        }(ps, std::move(m)));
  };
  send_each(subscribers, proto::client::SubscribeChat{channel});
  auto with_honest = reader_tallies;
  with_honest.push_back(honest_tally);
  if (!wait_all(
          with_honest, [](const ChatTally& t) { return t.history; }, std::chrono::seconds(10))) {
    ctx.report.line("error", "a subscriber got no history");
    return;
  }
  // Each flooder's own message, for its edits.
  send_each(flooders, proto::client::PostMessage{channel, std::nullopt, std::string(kBody, 'f')});
  std::vector<std::uint64_t> own;
  const auto& first = reader_tallies.front();
  const bool seen = wait_all(
      {first},
      [&](const ChatTally& t) {
        return std::ranges::all_of(flooders, [&](const auto& f) {
          return t.last_post.contains(f->welcome.identity.user_id);
        });
      },
      std::chrono::seconds(10));
  if (!seen) {
    ctx.report.line("error", "the flooders' first posts were not broadcast");
    return;
  }
  {
    std::lock_guard lock(first->mutex);
    for (const auto& f : flooders) own.push_back(first->last_post.at(f->welcome.identity.user_id));
  }

  ctx.started();
  const auto t0 = Clock::now();
  const Sent sent =
      on_io(ctx.io, timeline(flooders, own, honest, honest_tally, channel, rate, t0, ctx.duration));
  auto posters = flooder_tallies;
  posters.push_back(honest_tally);
  const bool answered = wait_all(
      posters, [](const ChatTally& t) { return t.pong == 7 || t.ended; }, std::chrono::seconds(20));
  // Posted after every other broadcast, so a reader that has the marker has had all of them.
  send_each({honest}, proto::client::PostMessage{channel, std::nullopt, std::string(kMarker)});
  wait_all(
      reader_tallies, [](const ChatTally& t) { return t.marker || t.ended; },
      std::chrono::seconds(20));

  std::uint64_t accepted = 0, refused = 0, flood_sent = 0;
  for (std::size_t i = 0; i < flooders.size(); ++i) {
    std::lock_guard lock(flooder_tallies[i]->mutex);
    flood_sent += sent.per_flooder[i];
    refused += flooder_tallies[i]->errors;
    accepted += sent.per_flooder[i] - std::min(sent.per_flooder[i], flooder_tallies[i]->errors);
  }
  // Every honest post that was not broadcast back to its author counts as refused: answered
  // with an Error, or lost with an ended session.
  std::uint64_t honest_refused = 0, honest_errors = 0;
  double honest_max = 0;
  std::size_t honest_echoed = 0;
  {
    std::lock_guard lock(honest_tally->mutex);
    honest_errors = honest_tally->errors;
    honest_echoed = honest_tally->echo_ms.size();
    honest_refused = sent.honest - std::min<std::uint64_t>(sent.honest, honest_echoed);
    accepted += honest_echoed;
    for (double ms : honest_tally->echo_ms) honest_max = std::max(honest_max, ms);
  }
  std::uint64_t ended = 0, missed = 0;
  std::vector<std::string> got;
  for (const auto& t : reader_tallies) {
    std::lock_guard lock(t->mutex);
    ended += t->ended;
    missed += accepted - std::min(accepted, t->chat);
    got.push_back(fmt::format("{}", t->chat));
  }

  ctx.report.line("bursts", fmt::format("1 member, then {} at once, {} posts and {} edits of {} "
                                        "bytes each, then posts at {} bytes/s each; {} sent, {} "
                                        "refused{}",
                                        kFlooders, kPerKind, kPerKind, kBody, rate, flood_sent,
                                        refused, answered ? "" : " (some answers missing)"));
  ctx.report.line("readers", fmt::format("{} of {} ended by the server ({} behind {} ms each way); "
                                         "each got [{}] of {} broadcasts",
                                         ended, readers.size(), delayed, kLinkDelay.count(),
                                         fmt::join(got, " "), accepted));
  ctx.report.line("honest member",
                  fmt::format("{} posts of {} bytes every {} s, {} broadcast ({} answered with "
                              "an Error), slowest {}",
                              sent.honest, kBody, kHonestEvery.count(), honest_echoed,
                              honest_errors, ms_text(honest_max)));
  ctx.report.value("readers_ended", static_cast<double>(ended));
  ctx.report.value("reader_missed", static_cast<double>(missed));
  ctx.report.value("honest_refused", static_cast<double>(honest_refused));
  ctx.report.value("honest_max_ms", std::round(honest_max));
}

}  // namespace vl::stress
