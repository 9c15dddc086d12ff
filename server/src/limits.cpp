#include "vl/server/limits.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "vl/protocol/records.hpp"
#include "vl/quic/admission.hpp"

namespace vl::server {

namespace {
constexpr std::uint64_t kNanos = 1'000'000'000;
}

TokenBucket::TokenBucket(std::uint32_t rate, std::uint32_t burst, Clock::time_point now)
    : rate_(rate),
      capacity_(std::uint64_t{std::max<std::uint32_t>(burst, 1)} * kNanos),
      level_(capacity_),
      last_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  if (now <= last_) return;
  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
  last_ = now;
  // Past this much time the bucket is full anyway; the bound keeps the product in range.
  const std::uint64_t to_full = (capacity_ - level_) / rate_ + 1;
  level_ = elapsed >= to_full ? capacity_ : std::min(capacity_, level_ + elapsed * rate_);
}

bool TokenBucket::try_take(Clock::time_point now, std::uint32_t tokens) {
  if (rate_ == 0) return true;
  refill(now);
  const std::uint64_t cost = std::uint64_t{tokens} * kNanos;
  if (level_ < cost) return false;
  level_ -= cost;
  return true;
}

std::optional<std::uint32_t> chat_charge(const protocol::ClientMessage& msg) {
  const std::string* body = nullptr;
  if (const auto* post = std::get_if<protocol::client::PostMessage>(&msg)) body = &post->body;
  if (const auto* edit = std::get_if<protocol::client::EditMessage>(&msg)) body = &edit->body;
  if (body == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(std::min(body->size(), protocol::kMaxBodyBytes)) +
         kChatMessageCharge;
}

std::uint32_t chat_burst_floor(std::uint32_t burst) {
  return std::max(burst, static_cast<std::uint32_t>(protocol::kMaxBodyBytes) + kChatMessageCharge);
}

VoiceSource classify_voice_source(const asio::ip::address& control_peer,
                                  const std::optional<asio::ip::udp::endpoint>& learned,
                                  const asio::ip::udp::endpoint& source) {
  if (!quic::same_ip(control_peer, source.address())) return VoiceSource::WrongSource;
  if (learned && learned->port() == source.port() &&
      quic::same_ip(learned->address(), source.address()))
    return VoiceSource::Known;
  return VoiceSource::Learn;
}

}  // namespace vl::server
