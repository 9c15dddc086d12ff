// Chat bursts against subscribers that read, in three rounds: one member, then five at once,
// write 1000 posts and 1000 edits back to back, then post at the chat budget's rate; then 30
// members from one address, then 30 from each of four, each write 1000 posts back to back. Five
// subscribers read everything (two of them behind a path with 50 ms of delay each way) and an
// honest member posts every 2 s, from addresses no poster uses. Measures which readers stopped
// receiving, what they missed, and how the honest member's posts fared at every reader.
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
constexpr std::uint32_t kManyPerAddress = 30;
constexpr std::uint32_t kManyAddresses = 4;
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

// The honest member's posts: when each was sent. Written by the honest member's task, read by
// every reading task (all on the attack loop) and by the attack thread.
struct HonestSends {
  std::mutex mutex;
  std::uint32_t user_id = 0;
  std::map<std::uint64_t, Clock::time_point> sent;

  std::optional<Clock::time_point> when(std::uint64_t n) {
    std::lock_guard lock(mutex);
    const auto it = sent.find(n);
    if (it == sent.end()) return std::nullopt;
    return it->second;
  }
};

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
  // How long each of the honest member's posts took from its send to this client.
  std::shared_ptr<HonestSends> honest;
  std::vector<double> honest_ms;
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
  const auto* p = std::get_if<proto::server::MessagePosted>(&m);
  // Looked up before the tally's lock: the two locks are never held together.
  std::optional<Clock::time_point> sent_at;
  if (p && p->msg.user_id == t.honest->user_id) {
    if (const auto n = honest_number(p->msg.body)) sent_at = t.honest->when(*n);
  }
  std::lock_guard lock(t.mutex);
  if (p) {
    if (p->msg.body == kMarker) {
      t.marker = true;
      return;
    }
    if (!t.marker) ++t.chat;
    t.last_post[p->msg.user_id] = p->msg.id;
    if (sent_at) t.honest_ms.push_back(ms_since(*sent_at));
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

std::shared_ptr<ChatTally> start_reading(AttackContext& ctx, const std::shared_ptr<Peer>& p,
                                         std::shared_ptr<HonestSends> honest) {
  auto t = std::make_shared<ChatTally>();
  t->honest = std::move(honest);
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

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

Bytes frames(const std::vector<proto::ClientMessage>& msgs) {
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  for (const auto& m : msgs) {
    auto f = proto::encode_frame(m);
    if (f) out->insert(out->end(), f->begin(), f->end());
  }
  return out;
}

// 1000 posts, then (with an own message to edit) 1000 edits of it, written back to back.
Bytes burst_of(std::uint8_t channel, std::optional<std::uint64_t> own_message) {
  const std::string body(kBody, 'f');
  std::vector<proto::ClientMessage> msgs(kPerKind,
                                         proto::client::PostMessage{channel, std::nullopt, body});
  if (own_message)
    msgs.insert(msgs.end(), kPerKind, proto::client::EditMessage{*own_message, body});
  return frames(msgs);
}

// ---- the posters ----

// What one poster does in its round: its burst at `burst_at`, then (with a rate) one post every
// `interval` from `rate_from` until `end`, then a Ping, so everything it was answered comes
// before its Pong.
struct PosterPlan {
  Bytes burst;
  std::uint64_t burst_messages = 0;
  Clock::time_point burst_at;
  std::optional<std::chrono::microseconds> interval;
  Clock::time_point rate_from;
  Clock::time_point end;
};

// Written by the poster's task on the attack loop, read by the attack thread once `done`.
struct PosterSent {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<bool> done{false};
};

asio::awaitable<void> run_poster(std::shared_ptr<Peer> p, PosterPlan plan, std::uint8_t channel,
                                 std::shared_ptr<PosterSent> sent) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(plan.burst_at);
  co_await timer.async_wait(as_tuple(asio::use_awaitable));
  if (co_await p->stream.write_all(*plan.burst)) sent->messages += plan.burst_messages;
  if (plan.interval) {
    const proto::ClientMessage post =
        proto::client::PostMessage{channel, std::nullopt, std::string(kBody, 'f')};
    for (auto next = std::max(plan.rate_from, Clock::now()); next < plan.end;
         next += *plan.interval) {
      timer.expires_at(next);
      co_await timer.async_wait(as_tuple(asio::use_awaitable));
      proto::ClientMessage copy = post;
      if (co_await send_message(p, std::move(copy))) ++sent->messages;
    }
  }
  proto::ClientMessage ping = proto::client::Ping{7};
  co_await send_message(p, std::move(ping));
  sent->done = true;
}

// The honest member: one post every 2 s until `stop`, then a Ping.
struct HonestRun {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> posts{0};
};

asio::awaitable<void> run_honest(std::shared_ptr<Peer> p, std::uint8_t channel,
                                 std::shared_ptr<HonestSends> sends,
                                 std::shared_ptr<HonestRun> run) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto next = Clock::now(); !run->stop; next += kHonestEvery) {
    timer.expires_at(next);
    co_await timer.async_wait(as_tuple(asio::use_awaitable));
    if (run->stop) break;
    const std::uint64_t n = run->posts;
    {
      std::lock_guard lock(sends->mutex);
      sends->sent[n] = Clock::now();
    }
    proto::ClientMessage mine = proto::client::PostMessage{channel, std::nullopt, honest_body(n)};
    co_await send_message(p, std::move(mine));
    ++run->posts;
  }
  proto::ClientMessage ping = proto::client::Ping{7};
  co_await send_message(p, std::move(ping));
  run->done = true;
}

// ---- the rounds ----

struct RoundResult {
  std::string text;
  std::uint64_t sent = 0;
  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;
};

// Starts every poster's plan and waits until each has written its Ping and been answered (or
// its session ended); what they sent and what was refused.
RoundResult run_posters(AttackContext& ctx, const std::vector<std::shared_ptr<Peer>>& posters,
                        const std::vector<PosterPlan>& plans,
                        const std::vector<std::shared_ptr<ChatTally>>& tallies,
                        std::uint8_t channel) {
  std::vector<std::shared_ptr<PosterSent>> sent;
  for (std::size_t i = 0; i < posters.size(); ++i) {
    sent.push_back(std::make_shared<PosterSent>());
    ctx.park(sent.back());
    asio::co_spawn(ctx.io, run_poster(posters[i], plans[i], channel, sent.back()), asio::detached);
  }
  const auto end = plans.empty() ? Clock::now() : plans.front().end;
  sleep_until(end);
  const auto bound = Clock::now() + std::chrono::seconds(60);
  while (!std::ranges::all_of(sent, [](const auto& s) { return s->done.load(); }) &&
         Clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool answered = wait_all(
      tallies, [](const ChatTally& t) { return t.pong == 7 || t.ended; }, std::chrono::seconds(30));
  RoundResult r;
  for (std::size_t i = 0; i < posters.size(); ++i) {
    std::lock_guard lock(tallies[i]->mutex);
    const std::uint64_t n = sent[i]->messages;
    r.sent += n;
    r.refused += tallies[i]->errors;
    r.accepted += n - std::min(n, tallies[i]->errors);
  }
  r.text = fmt::format("{} sent, {} refused{}", r.sent, r.refused,
                       answered ? "" : " (some answers missing)");
  return r;
}

// One member, then five at once: 1000 posts and 1000 edits of the member's own message each,
// then posts at `rate` bytes a second each until the round's end.
std::expected<RoundResult, std::string> round_few(
    AttackContext& ctx, const std::vector<std::shared_ptr<Peer>>& flooders,
    const std::vector<std::shared_ptr<ChatTally>>& ts, const std::shared_ptr<ChatTally>& reader,
    std::uint8_t channel, std::uint32_t rate, std::chrono::milliseconds duration) {
  // Each flooder's own message, for its edits.
  for (const auto& f : flooders) {
    on_io(ctx.io, send_message(f, proto::client::PostMessage{channel, std::nullopt,
                                                             std::string(kBody, 'f')}));
  }
  const bool seen = wait_all(
      {reader},
      [&](const ChatTally& t) {
        return std::ranges::all_of(flooders, [&](const auto& f) {
          return t.last_post.contains(f->welcome.identity.user_id);
        });
      },
      std::chrono::seconds(10));
  if (!seen) return std::unexpected("the flooders' first posts were not broadcast");
  std::vector<std::uint64_t> own;
  {
    std::lock_guard lock(reader->mutex);
    for (const auto& f : flooders) own.push_back(reader->last_post.at(f->welcome.identity.user_id));
  }
  const auto t0 = Clock::now();
  std::vector<PosterPlan> plans;
  for (std::size_t i = 0; i < flooders.size(); ++i) {
    plans.push_back({burst_of(channel, own[i]), 2 * kPerKind, i == 0 ? t0 : t0 + duration / 6,
                     std::chrono::microseconds(1'000'000ull * kPostCharge / rate),
                     t0 + duration / 3, t0 + duration});
  }
  auto r = run_posters(ctx, flooders, plans, ts, channel);
  r.accepted += flooders.size();  // each flooder's own message
  r.text = fmt::format(
      "1 member, then {} at once, {} posts and {} edits of {} bytes each, then "
      "posts at {} bytes/s each; {}",
      flooders.size(), kPerKind, kPerKind, kBody, rate, r.text);
  return r;
}

// `addresses` source addresses with 30 members each, every one writing 1000 posts at once.
std::expected<RoundResult, std::string> round_many(AttackContext& ctx, std::uint32_t first_source,
                                                   std::uint32_t addresses, std::uint8_t channel,
                                                   std::chrono::milliseconds duration) {
  std::vector<std::shared_ptr<Peer>> posters;
  for (std::uint32_t a = 0; a < addresses; ++a) {
    const auto ip = source_ip(ctx.options, first_source + a);
    for (std::uint32_t i = 0; i < kManyPerAddress; ++i) {
      auto p = on_io(ctx.io, connect_peer(ctx.io, ctx.target, ip, fmt::format("many{}-{}", a, i),
                                          std::chrono::seconds(10)));
      if (!p) return std::unexpected(p.error());
      ctx.park(*p);
      posters.push_back(*p);
    }
  }
  std::vector<std::shared_ptr<ChatTally>> tallies;
  auto none = std::make_shared<HonestSends>();
  for (const auto& p : posters) tallies.push_back(start_reading(ctx, p, none));
  const auto burst = burst_of(channel, std::nullopt);
  const auto t0 = Clock::now();
  std::vector<PosterPlan> plans(posters.size(),
                                PosterPlan{burst, kPerKind, t0, std::nullopt, t0, t0 + duration});
  auto r = run_posters(ctx, posters, plans, tallies, channel);
  r.text = fmt::format(
      "{} members from {} address{} ({} each), {} posts of {} bytes each at "
      "once; {}",
      posters.size(), addresses, addresses == 1 ? "" : "es", kManyPerAddress, kPerKind, kBody,
      r.text);
  return r;
}

}  // namespace

void run_chat_burst(AttackContext& ctx) {
  const Options& o = ctx.options;
  const std::uint32_t n_readers = o.count ? o.count : 5;
  const std::uint32_t delayed = std::min<std::uint32_t>(2, n_readers);
  const std::uint32_t rate = o.rate ? o.rate : 16 * 1024;
  // Source addresses: the few flooders, the honest member, the readers, the delay links and
  // their readers, then the addresses of the many posters; none shares another's.
  auto direct = connect_peers(ctx, 0, kFlooders + 1 + n_readers - delayed, "chat");
  if (!direct) {
    ctx.report.line("error", direct.error());
    return;
  }
  std::vector<std::shared_ptr<Peer>> flooders(direct->begin(), direct->begin() + kFlooders);
  const auto honest = (*direct)[kFlooders];
  std::vector<std::shared_ptr<Peer>> readers(direct->begin() + kFlooders + 1, direct->end());
  const std::uint32_t many_from = kFlooders + 1 + n_readers + 2 * delayed;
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
  auto sends = std::make_shared<HonestSends>();
  sends->user_id = honest->welcome.identity.user_id;
  ctx.park(sends);
  std::vector<std::shared_ptr<ChatTally>> reader_tallies, flooder_tallies;
  for (const auto& p : readers) reader_tallies.push_back(start_reading(ctx, p, sends));
  for (const auto& p : flooders) flooder_tallies.push_back(start_reading(ctx, p, sends));
  const auto honest_tally = start_reading(ctx, honest, sends);
  std::vector<std::shared_ptr<Peer>> subscribers = readers;
  subscribers.push_back(honest);
  for (const auto& p : subscribers)
    on_io(ctx.io, send_message(p, proto::client::SubscribeChat{channel}));
  // The honest member reads what everyone reads: it stops receiving like any other reader.
  auto receivers = reader_tallies;
  receivers.push_back(honest_tally);
  if (!wait_all(
          receivers, [](const ChatTally& t) { return t.history; }, std::chrono::seconds(10))) {
    ctx.report.line("error", "a subscriber got no history");
    return;
  }

  ctx.started();
  auto honest_run = std::make_shared<HonestRun>();
  ctx.park(honest_run);
  asio::co_spawn(ctx.io, run_honest(honest, channel, sends, honest_run), asio::detached);
  std::uint64_t accepted = 0, refused = 0, flood_sent = 0;
  // Which receivers' streams ended during each round (a lost close shows only at the end).
  auto closed_so_far = [&] {
    return std::ranges::count_if(receivers, [](const auto& t) {
      std::lock_guard lock(t->mutex);
      return t->ended;
    });
  };
  auto add = [&](const std::expected<RoundResult, std::string>& r) {
    if (!r) {
      ctx.report.line("error", r.error());
      return false;
    }
    ctx.report.line("round", fmt::format("{}; {} of {} receivers' streams ended by now", r->text,
                                         closed_so_far(), receivers.size()));
    accepted += r->accepted;
    refused += r->refused;
    flood_sent += r->sent;
    return true;
  };
  const bool rounds =
      add(round_few(ctx, flooders, flooder_tallies, reader_tallies.front(), channel, rate,
                    ctx.duration)) &&
      add(round_many(ctx, many_from, 1, channel, ctx.duration / 3)) &&
      add(round_many(ctx, many_from + 1, kManyAddresses, channel, ctx.duration / 3));
  honest_run->stop = true;
  const auto bound = Clock::now() + std::chrono::seconds(20);
  while (!honest_run->done && Clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  wait_all(
      {honest_tally}, [](const ChatTally& t) { return t.pong == 7 || t.ended; },
      std::chrono::seconds(20));
  // Posted after every other broadcast, so a reader that has the marker has had all of them.
  on_io(ctx.io, send_message(honest, proto::client::PostMessage{channel, std::nullopt,
                                                                std::string(kMarker)}));
  wait_all(
      receivers, [](const ChatTally& t) { return t.marker || t.ended; }, std::chrono::seconds(20));
  if (!rounds) return;

  // Every honest post that was not broadcast back to its author counts as refused: answered
  // with an Error, or lost with an ended session.
  const std::uint64_t honest_sent = honest_run->posts;
  std::uint64_t honest_refused = 0, honest_errors = 0, honest_echoed = 0;
  {
    std::lock_guard lock(honest_tally->mutex);
    honest_errors = honest_tally->errors;
    honest_echoed = honest_tally->honest_ms.size();
    honest_refused = honest_sent - std::min(honest_sent, honest_echoed);
  }
  accepted += honest_echoed;
  // A receiver that lost its stream or never got the marker stopped receiving: ended, whether
  // the server's close reached it or not.
  std::uint64_t ended = 0, missed = 0;
  double honest_max = 0;
  std::vector<std::string> got;
  for (const auto& t : receivers) {
    std::lock_guard lock(t->mutex);
    ended += t->ended || !t->marker;
    for (double ms : t->honest_ms) honest_max = std::max(honest_max, ms);
    if (t == honest_tally) continue;
    missed += accepted - std::min(accepted, t->chat);
    got.push_back(fmt::format("{}", t->chat));
  }

  ctx.report.line("posters", fmt::format("{} sent, {} refused", flood_sent, refused));
  ctx.report.line("readers",
                  fmt::format("{} of {} stopped receiving ({} readers, {} behind {} ms each way, "
                              "and the honest member); the readers got [{}] of {} broadcasts",
                              ended, receivers.size(), readers.size(), delayed, kLinkDelay.count(),
                              fmt::join(got, " "), accepted));
  ctx.report.line("honest member",
                  fmt::format("{} posts of {} bytes every {} s, {} broadcast ({} answered with "
                              "an Error), slowest at a reader {}",
                              honest_sent, kBody, kHonestEvery.count(), honest_echoed,
                              honest_errors, ms_text(honest_max)));
  ctx.report.value("readers_ended", static_cast<double>(ended));
  ctx.report.value("reader_missed", static_cast<double>(missed));
  ctx.report.value("honest_refused", static_cast<double>(honest_refused));
  ctx.report.value("honest_max_ms", std::round(honest_max));
}

}  // namespace vl::stress
