// Per-session budgets and the voice source rule: plain values, time passed in.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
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
