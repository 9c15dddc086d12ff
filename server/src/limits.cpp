/*
 * Limits how fast clients may use the server and decides whether a voice datagram comes from an
 * acceptable address. For chat, a message is priced by its body, the price is noted against the
 * poster's address, and the demand from before that message sets how much of the shared token
 * bucket must be left over. Heavy posters therefore run dry first while light ones can still draw
 * on the remainder. ChatFanout guards its demand table and bucket with one mutex; the bucket and
 * demand types take no lock themselves.
 */
#include "vl/server/limits.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "vl/protocol/records.hpp"
#include "vl/quic/admission.hpp"

namespace vl::server {

namespace {
constexpr std::uint64_t kNanos = 1'000'000'000;
}

// Levels are kept in billionths of a token, so nanoseconds times tokens per second adds up in
// whole numbers with no rounding loss. The bucket starts full, and a burst of 0 is raised to 1.
// capacity_ must be declared before level_, which is initialised from it.
TokenBucket::TokenBucket(std::uint32_t rate, std::uint32_t burst, Clock::time_point now)
    : rate_(rate),
      capacity_(std::uint64_t{std::max<std::uint32_t>(burst, 1)} * kNanos),
      level_(capacity_),
      last_(now) {}

// Divides by rate_, so the caller must have ruled out a rate of 0 first. A time at or before the
// last refill changes nothing.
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
  return try_take_keeping(now, tokens, 0);
}

// Takes tokens only if at least keep tokens remain afterwards: a cost of 3 with a keep of 2 needs
// a level of 5 and leaves 2. A refusal takes nothing, and a rate of 0 means no limit.
bool TokenBucket::try_take_keeping(Clock::time_point now, std::uint32_t tokens,
                                   std::uint32_t keep) {
  if (rate_ == 0) return true;
  refill(now);
  const std::uint64_t cost = std::uint64_t{tokens} * kNanos;
  if (level_ < cost + std::uint64_t{keep} * kNanos) return false;
  level_ -= cost;
  return true;
}

// Demand halves with each kHalfLife: 800 bytes read as 200 after two of them. Nothing is written
// back, so reading has no effect on later results.
double ChatDemand::at(Clock::time_point now) const {
  if (now <= last_ || bytes_ == 0) return bytes_;
  const double halves =
      std::chrono::duration<double>(now - last_) / std::chrono::duration<double>(kHalfLife);
  return bytes_ * std::exp2(-halves);
}

void ChatDemand::add(Clock::time_point now, std::uint32_t charge) {
  // The old demand must be decayed before last_ moves, or the elapsed time would be lost.
  bytes_ = at(now) + charge;
  last_ = std::max(last_, now);
}

// The share of the bucket a poster must leave grows with demand: a full of 40000 and a demand of
// 16000, if not light, give 10000 + 2000 = 12000 before the cap. The second term of the cap lets a
// message of the largest size pass when the bucket is full.
std::uint32_t chat_fanout_keep(std::uint32_t burst, double demand) {
  if (demand < kLightChatDemand) return 0;
  // Half the burst stays open to every poster: alone, even the heaviest keeps its own pace.
  const double full = chat_burst_floor(burst);
  const double most =
      std::min(full / 2, full - static_cast<double>(protocol::kMaxBodyBytes + kChatMessageCharge));
  return static_cast<std::uint32_t>(std::min(most, full / 4 + demand / 8));
}

ChatFanout::ChatFanout(std::uint32_t rate, std::uint32_t burst, Clock::time_point now)
    : burst_(chat_burst_floor(burst)), bucket_(rate, burst_, now), swept_(now) {}

// Returns the demand from before this message, so a poster is not judged by the charge being
// added.
double ChatFanout::note(Clock::time_point now, const asio::ip::address& peer,
                        std::uint32_t charge) {
  std::lock_guard lock(mutex_);
  // Once a second: a source whose demand has fallen below one byte is as good as new.
  if (now >= swept_ + std::chrono::seconds(1)) {
    swept_ = now;
    forget_quiet(now, 1);
  }
  const auto key = quic::normalize_ip(peer);
  auto it = demand_.find(key);
  if (it == demand_.end()) {
    // Hosts by the thousand posting at once: make room among the light, or count this one
    // heavy rather than grow without end.
    if (demand_.size() >= kMaxSources) forget_quiet(now, kLightChatDemand);
    // An untracked source gets exactly the threshold, which chat_fanout_keep no longer treats as
    // light.
    if (demand_.size() >= kMaxSources) return kLightChatDemand;
    it = demand_.emplace(key, ChatDemand{}).first;
  }
  const double before = it->second.at(now);
  it->second.add(now, charge);
  return before;
}

bool ChatFanout::try_take(Clock::time_point now, std::uint32_t charge, double demand) {
  std::lock_guard lock(mutex_);
  return bucket_.try_take_keeping(now, charge, chat_fanout_keep(burst_, demand));
}

std::size_t ChatFanout::sources() const {
  std::lock_guard lock(mutex_);
  return demand_.size();
}

// Takes no lock; note calls it with mutex_ already held.
void ChatFanout::forget_quiet(Clock::time_point now, double below) {
  std::erase_if(demand_, [now, below](const auto& entry) { return entry.second.at(now) < below; });
}

// Messages other than a post or an edit have no charge. An empty body still costs
// kChatMessageCharge, and the body's share stops at kMaxBodyBytes.
std::optional<std::uint32_t> chat_charge(const protocol::ClientMessage& msg) {
  const std::string* body = nullptr;
  if (const auto* post = std::get_if<protocol::client::PostMessage>(&msg)) body = &post->body;
  if (const auto* edit = std::get_if<protocol::client::EditMessage>(&msg)) body = &edit->body;
  if (body == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(std::min(body->size(), protocol::kMaxBodyBytes)) +
         kChatMessageCharge;
}

// A bucket smaller than the largest single charge could never admit that message.
std::uint32_t chat_burst_floor(std::uint32_t burst) {
  return std::max(burst, static_cast<std::uint32_t>(protocol::kMaxBodyBytes) + kChatMessageCharge);
}

// The address must match the control connection even if an endpoint was learned earlier. A new
// port on that same address, say 5001 after 5000, is learned afresh.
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
