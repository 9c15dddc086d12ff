// The relay's rule for one voice datagram, without sockets: which drop it is, or the
// rewritten datagram and the addresses it goes to. The socket loop in voice.cpp only
// receives, applies it and sends.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vl/server/state.hpp"

namespace vl::server {

// Why the relay dropped a datagram.
struct VoiceDrop {
  enum class Kind : std::uint8_t {
    ShortDatagram,
    UnknownToken,
    NoChannel,
    RateLimited,
    WrongSource
  };
  Kind kind = Kind::ShortDatagram;
  std::size_t length = 0;  // ShortDatagram: the datagram's length in bytes

  // "short datagram ({} B)", "unknown voice token", "sender has no channel", "rate limited",
  // "wrong source address".
  std::string message() const;
  friend bool operator==(const VoiceDrop&, const VoiceDrop&) = default;
};

// Each session's voice budget: `rate` datagrams a second with bursts of `burst` above that.
// A rate of 0 turns it off.
struct VoiceBudget {
  std::uint32_t rate = 0;
  std::uint32_t burst = 0;
};

// One recipient of a relayed datagram.
struct RelayTarget {
  std::uint32_t user_id = 0;
  asio::ip::udp::endpoint addr;
};

// A datagram to forward: the server-to-client form and where it goes.
struct RelayForward {
  std::span<const std::uint8_t> datagram;  // the front of the received buffer
  std::span<RelayTarget> targets;          // views the caller's `targets`; may be empty
};

// Applies the relay's rule to one received datagram from `from`, received at `now`. The checks,
// in order: too short for the header, an unknown voice token, a source IP other than the
// sender's control peer (nothing learned and no budget spent: a token alone cannot redirect or
// starve a user's voice), then the sender's address is learned (before the channel test, so a
// session in no channel still gets one). A datagram of the header alone ends there, forwarded to
// nobody and spending no budget: it only keeps a listener reachable. Then a sender beyond its
// `budget` at `now`, then a sender in no voice channel. Each failed check is a drop. Otherwise the
// datagram is rewritten in place with the sender's user id, and `targets` is refilled with every
// member of the sender's channel whose address is known, the sender itself only with echo on.
// `targets` is reused, so routing allocates only when a channel is larger than any before. Of
// `state` it writes the sender's session alone: the address it learns (which the channel index
// follows) and the budget it spends.
std::expected<RelayForward, VoiceDrop> route_datagram(ServerState& state,
                                                      std::span<std::uint8_t> datagram,
                                                      const asio::ip::udp::endpoint& from,
                                                      std::chrono::steady_clock::time_point now,
                                                      const VoiceBudget& budget,
                                                      std::vector<RelayTarget>& targets);

}  // namespace vl::server
