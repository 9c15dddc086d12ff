// The relay's per-datagram rule: header, token lookup, source, address learning, budget,
// channel, recipients.
#include "vl/server/relay_rule.hpp"

#include <fmt/format.h>

#include "vl/protocol/voice.hpp"
#include "vl/server/limits.hpp"

namespace vl::server {

// Only a short datagram carries a length worth showing. The return after the switch covers a value
// outside the listed kinds.
std::string VoiceDrop::message() const {
  switch (kind) {
    case Kind::ShortDatagram:
      return fmt::format("short datagram ({} B)", length);
    case Kind::UnknownToken:
      return "unknown voice token";
    case Kind::NoChannel:
      return "sender has no channel";
    case Kind::RateLimited:
      return "rate limited";
    case Kind::WrongSource:
      return "wrong source address";
  }
  return "unknown voice token";
}

// Steps run in a fixed order and the first failure names the drop. targets is the caller's vector,
// refilled only once a datagram has passed every check; on earlier returns it keeps its old
// contents.
std::expected<RelayForward, VoiceDrop> route_datagram(ServerState& state,
                                                      std::span<std::uint8_t> datagram,
                                                      const asio::ip::udp::endpoint& from,
                                                      std::chrono::steady_clock::time_point now,
                                                      const VoiceBudget& budget,
                                                      std::vector<RelayTarget>& targets) {
  const auto header = protocol::parse_client_header(datagram);
  if (!header) return std::unexpected(VoiceDrop{VoiceDrop::Kind::ShortDatagram, datagram.size()});
  const SessionPtr sender = state.session_by_voice_token(header->voice_token);
  if (!sender) return std::unexpected(VoiceDrop{VoiceDrop::Kind::UnknownToken, 0});
  // Checked before the address is stored, so knowing a token is not enough to move a session's
  // voice to another host.
  switch (classify_voice_source(sender->control_peer, sender->voice_addr(), from)) {
    case VoiceSource::WrongSource:
      return std::unexpected(VoiceDrop{VoiceDrop::Kind::WrongSource, 0});
    case VoiceSource::Learn:
      // Stored ahead of the budget and channel checks, so a sender dropped by either still has its
      // address up to date.
      sender->set_voice_addr(from);
      break;
    case VoiceSource::Known:
      break;
  }
  // A header alone only keeps the sender reachable: it has taught its address and is done.
  if (datagram.size() == protocol::kClientVoiceHeader) return RelayForward{};
  // Spent before the channel lookup, so datagrams from a sender without a channel use up budget
  // too.
  if (!sender->spend_voice_budget(budget.rate, budget.burst, now))
    return std::unexpected(VoiceDrop{VoiceDrop::Kind::RateLimited, 0});
  const auto channel = sender->voice_channel();
  if (!channel) return std::unexpected(VoiceDrop{VoiceDrop::Kind::NoChannel, 0});

  const auto out = protocol::rewrite_for_relay(datagram, sender->user_id);
  const bool echo = sender->echo();
  const std::uint32_t self = sender->user_id;
  targets.clear();
  state.channel_members().for_each(*channel, [&](const ChannelMembers::Member& member) {
    if (member.user_id == self && !echo) return;
    // Members with no known voice address are passed over. With members 1, 2 and 3, sender 1
    // without echo and 3 without an address, only 2 is a target.
    if (member.voice_addr) targets.push_back(RelayTarget{member.user_id, *member.voice_addr});
  });
  return RelayForward{*out, targets};
}

}  // namespace vl::server
