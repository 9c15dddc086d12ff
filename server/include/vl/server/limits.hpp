// Per-session budgets and the voice source rule: plain values, time passed in.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "vl/protocol/records.hpp"

namespace vl::server {

// A session may spend `rate` tokens a second and save up at most `burst`; it starts full.
// A rate of 0 turns the budget off (every take succeeds).
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(std::uint32_t rate, std::uint32_t burst, Clock::time_point now);

  // Spends `tokens` if there are that many at `now` (never when more than the burst). Time
  // going backwards adds nothing.
  bool try_take(Clock::time_point now, std::uint32_t tokens = 1);
  // The same, but only while `keep` tokens are left over afterwards.
  bool try_take_keeping(Clock::time_point now, std::uint32_t tokens, std::uint32_t keep);

 private:
  void refill(Clock::time_point now);

  std::uint64_t rate_;
  // Tokens are counted in nanotokens (1e9 to the token) so refill is exact at any rate.
  std::uint64_t capacity_;
  std::uint64_t level_;
  Clock::time_point last_;
};

// Besides its body, what one post or edit is charged against the chat budget: at least what the
// broadcast frame around the body and its queue slot hold in each subscriber's outgoing queue.
inline constexpr std::uint32_t kChatMessageCharge = 512;

// The bytes a PostMessage or EditMessage spends of its sender's chat budget: the body (past the
// largest one stored, only up to it: the storage refuses the rest) plus kChatMessageCharge.
// None for every other message.
std::optional<std::uint32_t> chat_charge(const protocol::ClientMessage& msg);

// The chat budget's burst as used: never below one post of the largest body, so a budget that
// is on always lets an honest post through in time.
std::uint32_t chat_burst_floor(std::uint32_t burst);

// How much chat one source has sent lately: the charge of every post and edit it sent,
// refused ones included, halved every kHalfLife. A poster that is refused stays heavy for as
// long as it keeps trying, and for a while after a burst.
class ChatDemand {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHalfLife{4};

  // The demand at `now`, before anything sent then.
  double at(Clock::time_point now) const;
  void add(Clock::time_point now, std::uint32_t charge);

 private:
  double bytes_ = 0;
  Clock::time_point last_{};
};

// A source whose demand is below this (about one largest post every 1.3 s, or slower) is light.
inline constexpr double kLightChatDemand = 16 * 1024;

// How much of the shared chat budget a post or edit must leave for lighter posters: nothing
// from a light source, else a quarter of the burst and more the heavier it is, up to half of
// it. So when many post at once the heaviest are refused first and a light poster finds room.
std::uint32_t chat_fanout_keep(std::uint32_t burst, double demand);

// The chat budget every session shares: each post and edit lands in every subscriber's queue,
// so what all posters together may send per second and at once is bounded whatever their
// number, well inside what a subscriber that reads takes in. How heavy a poster is counts per
// peer address: the sessions of one host share one demand, so opening more of them buys no
// more light posts. A rate of 0 turns it off.
class ChatFanout {
 public:
  using Clock = std::chrono::steady_clock;

  ChatFanout(std::uint32_t rate, std::uint32_t burst, Clock::time_point now);

  // Sources counted at most; past them, a source not counted yet is taken as heavy.
  static constexpr std::size_t kMaxSources = 4096;

  // Counts a post or edit costing `charge` from `peer`, whether it will be let through or not;
  // the demand of `peer` before it.
  double note(Clock::time_point now, const asio::ip::address& peer, std::uint32_t charge);
  // Spends `charge` for a source whose demand before this message was `demand`, if that leaves
  // chat_fanout_keep for lighter posters.
  bool try_take(Clock::time_point now, std::uint32_t charge, double demand);
  // Sources with a demand still counted (for tests).
  std::size_t sources() const;

 private:
  void forget_quiet(Clock::time_point now, double below);

  std::uint32_t burst_;
  // Guarded by mutex_: every session's reader notes and takes.
  mutable std::mutex mutex_;
  TokenBucket bucket_;
  std::map<asio::ip::address, ChatDemand> demand_;
  Clock::time_point swept_;
};

// What a voice datagram's source means for a session's learned voice address.
enum class VoiceSource : std::uint8_t {
  // Not the control connection's peer IP: dropped, nothing learned, no budget spent.
  WrongSource,
  // From the peer's IP on a new port (or the first one): the address to learn.
  Learn,
  // From the address already learned.
  Known,
};

// The voice address is learned only from the control connection's peer IP (the port may
// differ; an IPv4-mapped IPv6 address counts as its IPv4 address).
VoiceSource classify_voice_source(const asio::ip::address& control_peer,
                                  const std::optional<asio::ip::udp::endpoint>& learned,
                                  const asio::ip::udp::endpoint& source);

}  // namespace vl::server
