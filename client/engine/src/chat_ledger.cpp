/*
 * Keeps the books on chat commands and does no sending itself: the caller writes the frames and
 * passes in the stream offsets. Around one command the order is ping_before, pinged if that gave a
 * nonce, sent, then pinged with the nonce sent returned. on_error and on_pong then settle the
 * queue from its front. Commands that never went out or were cut off by the end of the connection
 * gather in undelivered_ until they are taken.
 */
#include "chat_ledger.hpp"

#include <algorithm>
#include <utility>

namespace vl::engine {
namespace {

constexpr std::size_t kOwnMessagesKept = 10'000;  // as many as the interface keeps of a channel
constexpr std::uint8_t kNoChannel = 255;          // no channel has this id

}  // namespace

std::optional<ev::ChatUndelivered> ChatLedger::report_of(const EngineCommand& command) const {
  if (const auto* post = std::get_if<cmd::PostChat>(&command))
    return ev::ChatUndelivered{
        .channel_id = post->channel_id, .body = post->body, .ref = post->ref};
  if (const auto* edit = std::get_if<cmd::EditChat>(&command)) {
    return ev::ChatUndelivered{.channel_id = channel_of(edit->id),
                               .body = edit->body,
                               .change = ChatChange::Edit,
                               .message_id = edit->id,
                               .ref = edit->ref};
  }
  if (const auto* del = std::get_if<cmd::DeleteChat>(&command)) {
    return ev::ChatUndelivered{.channel_id = channel_of(del->id),
                               .body = {},
                               .change = ChatChange::Delete,
                               .message_id = del->id,
                               .ref = del->ref};
  }
  return std::nullopt;
}

// If the last Ping ended at offset 120 and `written` is still 120, that Ping serves this command
// too; at 160 something else followed it, so a new nonce is given. An empty after_ping_ equals no
// offset, so the first command gets a Ping.
std::optional<std::uint64_t> ChatLedger::ping_before(std::uint64_t written) {
  // Anything written since the last Ping may be answered by an Error that is not this command's.
  if (after_ping_ == written) return std::nullopt;
  return next_nonce_++;
}

std::uint64_t ChatLedger::sent(ev::ChatUndelivered report) {
  // There is room for one report only: pinged must follow before the next call, or this one is
  // overwritten.
  unpinged_ = std::move(report);
  return next_nonce_++;
}

void ChatLedger::pinged(std::uint64_t nonce, std::uint64_t written) {
  pings_.push_back({nonce, std::exchange(unpinged_, std::nullopt)});
  after_ping_ = written;
}

void ChatLedger::not_sent(ev::ChatUndelivered report) {
  undelivered_.push_back(std::move(report));
}

void ChatLedger::on_error(std::string text) {
  if (!error_) error_ = std::move(text);
}

std::vector<ChatLedger::Answer> ChatLedger::on_pong(std::uint64_t nonce) {
  std::vector<Answer> out;
  // The loop below pops until it meets this nonce, so an unknown one would run the queue empty.
  const bool known = std::any_of(pings_.begin(), pings_.end(),
                                 [&](const InFlight& p) { return p.nonce == nonce; });
  if (!known) return out;
  bool beside_missing = false;  // the command before this Ping lies beside a missing Pong
  for (;;) {
    InFlight ping = std::move(pings_.front());
    pings_.pop_front();
    const bool answered = ping.nonce == nonce;
    // With Ping 1 carrying no command, Ping 2 carrying A and Ping 3 carrying B, a Pong for 3 while
    // 2 is outstanding returns both A and B as undelivered: an Error seen by then could belong to
    // either.
    if (ping.before) {
      if (!answered || beside_missing) {
        out.emplace_back(std::move(*ping.before));
      } else if (error_) {
        ping.before->refused = error_;
        out.emplace_back(std::move(*ping.before));
      } else {
        out.emplace_back(ev::ChatDelivered{ping.before->ref});
      }
    }
    if (answered) break;
    beside_missing = true;
  }
  // Cleared even when the Ping carried no command, so an Error from before a command's leading
  // Ping is not charged to that command.
  error_.reset();
  return out;
}

void ChatLedger::end_of_connection() {
  // Those in flight went out before any that did not go out at the loss.
  std::vector<ev::ChatUndelivered> unanswered;
  for (auto& ping : pings_) {
    if (ping.before) unanswered.push_back(std::move(*ping.before));
  }
  pings_.clear();
  if (unpinged_) unanswered.push_back(std::move(*unpinged_));
  unpinged_.reset();
  undelivered_.insert(undelivered_.begin(), std::make_move_iterator(unanswered.begin()),
                      std::make_move_iterator(unanswered.end()));
  error_.reset();
  after_ping_.reset();
}

void ChatLedger::connected() {
  // Not done at the end of the connection, so report_of can still name channels until the next one
  // is up.
  own_messages_.clear();
}

std::vector<ev::ChatUndelivered> ChatLedger::take_undelivered() {
  return std::exchange(undelivered_, {});
}

void ChatLedger::note_message(const protocol::ChatMessage& message, std::uint32_t own_user_id) {
  if (message.user_id != own_user_id) return;
  own_messages_.insert_or_assign(message.id, message.channel_id);
  // The map is ordered by id, so begin() is the lowest id, which is the oldest as long as ids
  // grow.
  if (own_messages_.size() > kOwnMessagesKept) own_messages_.erase(own_messages_.begin());
}

std::uint8_t ChatLedger::channel_of(std::uint64_t message_id) const {
  const auto it = own_messages_.find(message_id);
  return it == own_messages_.end() ? kNoChannel : it->second;
}

}  // namespace vl::engine
