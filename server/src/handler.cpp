/*
 * Carries out what a connected client asks for and decides what it is told in return.
 * handle_client_message visits the message with a short-lived Rules object, whose overloads check
 * role, channel and storage first, then change storage or session, and last broadcast the result
 * to other sessions. A returned message is the direct answer to the sender; nullopt means there is
 * none. The shared ServerState and the sender's Session carry all that lasts between messages.
 * Storage errors become protocol errors in one place, and history pages are cut until they fit one
 * frame.
 */
#include "vl/server/handler.hpp"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "vl/protocol/codec.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/runtime/log.hpp"
#include "vl/server/text.hpp"

namespace vl::server {

namespace proto = vl::protocol;
namespace sm = vl::protocol::server;
namespace cm = vl::protocol::client;
using Reply = std::optional<proto::ServerMessage>;

namespace {

constexpr std::string_view kControlTarget = "voice_lumna_server::control";

proto::ServerMessage error(proto::ErrorCode code, std::string text) {
  return sm::Error{code, std::move(text)};
}

// The checks return the refusal to send, or nullopt when the request may go on, so a rule can pass
// a non-empty result straight back.
Reply admin_check(const Session& s) {
  if (s.role() != proto::Role::Admin) {
    return error(proto::ErrorCode::NotAuthenticated, "admin role required");
  }
  return std::nullopt;
}

// Rules dereference state.storage() without a test of their own, so this check must come before
// the first use.
Reply storage_check(const ServerState& state) {
  if (state.storage() == nullptr) {
    return error(proto::ErrorCode::ProtocolError, "server has no chat storage configured");
  }
  return std::nullopt;
}

// A write the storage itself failed (a full disk, say), not a request it refused: the operator
// sees it too, not only the member who asked.
proto::ServerMessage write_failed(const StorageError& e) {
  using K = StorageError::Kind;
  // Refusals such as NotFound or BodyTooLarge are the sender's business and stay out of the log.
  if (e.kind == K::Sqlite || e.kind == K::Open || e.kind == K::ReadOnly) {
    VL_WARN(kControlTarget, "chat storage write failed", vl::log::kv("err", e.message()));
  }
  return storage_error_reply(e);
}

// A message that cannot be encoded counts as 0 bytes; fitted_history guards its subtraction
// against that.
std::size_t encoded_size(const proto::ServerMessage& msg) {
  auto body = proto::encode_message(msg);
  return body ? body->size() : 0;
}

// The name as a user may give it: trimmed and cut so that a Welcome listing 255 channels fits.
std::string channel_name(std::string_view name) {
  // Trimmed before the cut, so that leading blanks do not use up the allowed length.
  return std::string(first_chars(unicode_trim(name), kMaxChannelNameChars, kMaxChannelNameBytes));
}

// Made for one message and gone after the visit, so it may hold plain references. now_ is one
// reading of the clock, shared by the storage call and the broadcast that follows it.
class Rules {
 public:
  Rules(ServerState& state, Session& session, std::uint64_t now_ms)
      : state_(state), s_(session), now_(now_ms) {}

  // run_control has already consumed the handshake's Hello, so one that arrives here is a second.
  Reply operator()(cm::Hello&) { return error(proto::ErrorCode::ProtocolError, "duplicate Hello"); }

  Reply operator()(cm::JoinChannel& m) {
    if (!state_.find_channel(m.channel_id)) {
      return error(proto::ErrorCode::UnknownChannel,
                   fmt::format("no channel with id {}", m.channel_id));
    }
    // Read before the move below, since the old channel still has to be told about the departure.
    const auto old = s_.voice_channel();
    // The limit is the size of the ChannelState reply, not a head count. Joining the channel one
    // is already in adds nobody, so the check is skipped; a session in no channel compares unequal
    // and is checked.
    if (old != m.channel_id && !fits_one_more(m.channel_id)) {
      return error(proto::ErrorCode::ServerFull, "channel full");
    }
    s_.set_voice_channel(m.channel_id);
    if (old && *old != m.channel_id) {
      broadcast_to_channel(state_, *old, sm::UserLeft{s_.user_id, *old}, true, s_.user_id);
    }
    broadcast_to_channel(state_, m.channel_id, sm::UserJoined{s_.user_info()}, true, s_.user_id);
    // Built after the move, so the reply shows the channel with the sender in it, the state
    // fits_one_more measured beforehand.
    return state_.channel_state(m.channel_id);
  }

  Reply operator()(cm::Ping& m) { return sm::Pong{m.nonce}; }

  // Sends no reply. The mark makes reader() end the session once this returns, and tells clean_up
  // that UserLeft has already gone out, so the channel hears it once.
  Reply operator()(cm::Goodbye&) {
    const auto channel = s_.voice_channel();
    if (channel && *channel != kLeavingMark) {
      broadcast_to_channel(state_, *channel, sm::UserLeft{s_.user_id, *channel}, true, s_.user_id);
    }
    s_.set_voice_channel(kLeavingMark);
    return std::nullopt;
  }

  Reply operator()(cm::SetEcho& m) {
    s_.set_echo(m.enabled);
    return std::nullopt;
  }

  Reply operator()(cm::SetPresence& m) {
    // Stored even outside a channel; only the notice needs one.
    s_.set_presence(m.presence);
    const auto channel = s_.voice_channel();
    if (channel && *channel != kLeavingMark) {
      broadcast_to_channel(state_, *channel, sm::PresenceChanged{s_.user_id, m.presence}, true,
                           s_.user_id);
    }
    return std::nullopt;
  }

  Reply operator()(cm::SubscribeChat& m) {
    if (auto r = require_threaded_channel(state_, m.channel_id)) return r;
    if (auto r = storage_check(state_)) return r;
    // Subscribed before the page is read: a message stored in between reaches this session as a
    // broadcast instead of being missed, though it may then show up in the page as well. A failed
    // read leaves the subscription in place.
    s_.subscribe_chat(m.channel_id);
    auto page = state_.storage()->history(m.channel_id, std::nullopt, kSubscribePageSize);
    if (!page) return storage_error_reply(page.error());
    return fitted_history(m.channel_id, std::move(page->messages), page->has_more);
  }

  Reply operator()(cm::UnsubscribeChat& m) {
    s_.unsubscribe_chat(m.channel_id);
    return std::nullopt;
  }

  // The sender gets a direct reply only on failure; a stored message comes back to it through the
  // broadcast, if it is subscribed.
  Reply operator()(cm::PostMessage& m) {
    if (auto r = require_threaded_channel(state_, m.channel_id)) return r;
    if (auto r = storage_check(state_)) return r;
    auto stored = state_.storage()->post_message(m.channel_id, m.parent_id, s_.user_id, s_.name,
                                                 m.body, kMaxBodyBytes, now_);
    if (!stored) return write_failed(stored.error());
    // Copied out first, because *stored is moved from in the next call.
    const std::uint8_t channel = stored->channel_id;
    broadcast_to_subscribers(state_, channel, sm::MessagePosted{std::move(*stored)});
    return std::nullopt;
  }

  // Reads a page like SubscribeChat, but from the position and with the limit the client names,
  // and without subscribing.
  Reply operator()(cm::FetchHistory& m) {
    if (auto r = require_threaded_channel(state_, m.channel_id)) return r;
    if (auto r = storage_check(state_)) return r;
    auto page = state_.storage()->history(m.channel_id, m.before, m.limit);
    if (!page) return storage_error_reply(page.error());
    return fitted_history(m.channel_id, std::move(page->messages), page->has_more);
  }

  // The request names only a message id, so the channel to notify comes from the stored message.
  // Storage decides whether the user may edit, from the user id and the admin flag.
  Reply operator()(cm::EditMessage& m) {
    if (auto r = storage_check(state_)) return r;
    const bool admin = s_.role() == proto::Role::Admin;
    auto stored =
        state_.storage()->edit_message(m.id, m.body, s_.user_id, admin, kMaxBodyBytes, now_);
    if (!stored) return write_failed(stored.error());
    // If storage gives no edit time, now_ stands in, the same time that was passed to
    // edit_message.
    broadcast_to_subscribers(state_, stored->channel_id,
                             sm::MessageEdited{stored->id, stored->channel_id, stored->body,
                                               stored->edited_at_ms.value_or(now_)});
    return std::nullopt;
  }

  Reply operator()(cm::DeleteMessage& m) {
    if (auto r = storage_check(state_)) return r;
    const bool admin = s_.role() == proto::Role::Admin;
    auto stored = state_.storage()->delete_message(m.id, s_.user_id, admin, now_);
    if (!stored) return write_failed(stored.error());
    broadcast_to_subscribers(
        state_, stored->channel_id,
        sm::MessageDeleted{stored->id, stored->channel_id, stored->deleted_at_ms.value_or(now_)});
    return std::nullopt;
  }

  Reply operator()(cm::CreateChannel& m) {
    if (auto r = admin_check(s_)) return r;
    if (auto r = storage_check(state_)) return r;
    // Trimming can leave an empty name; storage_error_reply has an answer for a name refused as
    // empty.
    auto created = state_.storage()->create_channel(channel_name(m.name), m.kind);
    if (!created) return write_failed(created.error());
    // Reloaded before the broadcast, so a client that reacts at once to the notice finds the new
    // channel in the state.
    state_.reload_channels();
    broadcast_all(state_, sm::ChannelCreated{std::move(*created)});
    return std::nullopt;
  }

  Reply operator()(cm::EditChannel& m) {
    if (auto r = admin_check(s_)) return r;
    if (auto r = storage_check(state_)) return r;
    auto edited = state_.storage()->edit_channel(m.id, channel_name(m.name), m.kind);
    if (!edited) return write_failed(edited.error());
    state_.reload_channels();
    broadcast_all(state_, sm::ChannelEdited{std::move(*edited)});
    return std::nullopt;
  }

  // Storage goes first: if it fails, members and subscribers stay as they were. After that the
  // members leave, the subscriptions go, the channel list is reloaded, and last every client hears
  // of it.
  Reply operator()(cm::DeleteChannel& m) {
    if (auto r = admin_check(s_)) return r;
    if (auto r = storage_check(state_)) return r;
    if (auto done = state_.storage()->delete_channel(m.id); !done) {
      return write_failed(done.error());
    }
    // Members are taken out one by one; each notice reaches those still in.
    for (const auto& member : state_.sessions_in_channel(m.id)) {
      member->set_voice_channel(std::nullopt);
      broadcast_to_channel(state_, m.id, sm::UserLeft{member->user_id, m.id}, false, 0);
    }
    // Without this, sessions would stay subscribed to an id that no longer names a channel.
    for (const auto& sub : state_.chat_subscribers(m.id)) sub->unsubscribe_chat(m.id);
    state_.reload_channels();
    broadcast_all(state_, sm::ChannelDeleted{m.id});
    return std::nullopt;
  }

  Reply operator()(cm::ReorderChannels& m) {
    if (auto r = admin_check(s_)) return r;
    if (auto r = storage_check(state_)) return r;
    if (auto done = state_.storage()->reorder_channels(m.ids); !done) {
      return write_failed(done.error());
    }
    state_.reload_channels();
    // The ids can be moved out only here, after storage has used them.
    broadcast_all(state_, sm::ChannelsReordered{std::move(m.ids)});
    return std::nullopt;
  }

  Reply operator()(cm::Kick& m) {
    if (auto r = admin_check(s_)) return r;
    if (m.user_id == s_.user_id)
      return error(proto::ErrorCode::ProtocolError, "cannot kick yourself");
    auto target = state_.session_by_id(m.user_id);
    // A user who has already left needs no kick, so there is no error; Ban does report it, since
    // it needs the session's token.
    if (!target) return std::nullopt;
    // Order matters: the writer stops after the Kicked frame, so the Error must be queued ahead of
    // it, and both ahead of evict, which asks the session to end.
    target->send(sm::Error{proto::ErrorCode::NotAuthenticated, "kicked by admin"});
    target->send(sm::Kicked{"kicked by admin"});
    evict(*target);
    return std::nullopt;
  }

  Reply operator()(cm::Ban& m) {
    if (auto r = admin_check(s_)) return r;
    if (m.user_id == s_.user_id)
      return error(proto::ErrorCode::ProtocolError, "cannot ban yourself");
    auto target = state_.session_by_id(m.user_id);
    if (!target) {
      return error(proto::ErrorCode::ProtocolError,
                   fmt::format("user {} not connected", m.user_id));
    }
    // Without storage a ban only removes the user for now. With it, the token is written first,
    // and run_control looks it up at the next handshake; if the write fails, the target stays
    // connected and the admin gets the error.
    if (auto* storage = state_.storage()) {
      if (auto done = storage->ban(target->client_token, target->name); !done) {
        VL_WARN(kControlTarget, "ban write failed", vl::log::kv("err", done.error().debug()));
        return storage_error_reply(done.error());
      }
    }
    target->send(sm::Kicked{"banned by admin"});
    evict(*target);
    return std::nullopt;
  }

 private:
  // Whether the channel's ChannelState, with the sender added, still fits in one frame.
  bool fits_one_more(std::uint8_t channel_id) const {
    auto reply = state_.channel_state(channel_id);
    auto me = s_.user_info();
    // The session still carries its old channel at this point, so the copy is given the new one to
    // match what would be sent.
    me.channel_id = channel_id;
    std::get<sm::ChannelState>(reply).users.push_back(std::move(me));
    auto body = proto::encode_message(reply);
    // A state that cannot be encoded counts as not fitting.
    return body && body->size() <= protocol::kMaxFrameBody;
  }

  // A kicked or banned session leaves the state at once: no more broadcasts, voice relay or
  // channel membership; its control task closes the connection within the kick deadline.
  void evict(Session& target) {
    state_.remove_session(target.user_id);
    const auto channel = target.voice_channel();
    // clean_up runs later for the same session; finding the mark, it does not send UserLeft a
    // second time.
    target.set_voice_channel(kLeavingMark);
    if (channel && *channel != kLeavingMark) {
      broadcast_to_channel(state_, *channel, sm::UserLeft{target.user_id, *channel}, true,
                           target.user_id);
    }
    // Comes last: it wakes the target's session loop, which starts the kick grace, and makes its
    // reader stop handling messages.
    if (target.outgoing) target.outgoing->request_end();
  }

  ServerState& state_;
  Session& s_;
  std::uint64_t now_;
};

}  // namespace

// Takes the message by value so that the rules can move parts out of it, as ReorderChannels does
// with its ids.
std::optional<proto::ServerMessage> handle_client_message(ServerState& state, Session& session,
                                                          proto::ClientMessage msg,
                                                          std::uint64_t now_ms) {
  return std::visit(Rules(state, session, now_ms), msg);
}

// Follows the pattern of the other checks: nullopt lets the request go on. A missing channel and
// one of the wrong kind get different error codes.
std::optional<proto::ServerMessage> require_threaded_channel(const ServerState& state,
                                                             std::uint8_t channel_id) {
  const auto channel = state.find_channel(channel_id);
  if (!channel) {
    return error(proto::ErrorCode::UnknownChannel,
                 fmt::format("no channel with id {}", channel_id));
  }
  if (channel->kind != proto::ChannelKind::Threaded) {
    return error(proto::ErrorCode::ProtocolError,
                 fmt::format("channel {} is not a threaded channel", channel_id));
  }
  return std::nullopt;
}

// e.value depends on the kind: a message id, a byte limit or a channel id. The kinds that break
// out of the switch share one general text; listing them instead of using a default lets the
// compiler warn about a kind added later.
proto::ServerMessage storage_error_reply(const StorageError& e) {
  using K = StorageError::Kind;
  switch (e.kind) {
    case K::NotFound:
      return error(proto::ErrorCode::ProtocolError, fmt::format("message {} not found", e.value));
    case K::NotAllowed:
      return error(proto::ErrorCode::NotAuthenticated, "not allowed to edit/delete this message");
    case K::BodyTooLarge:
      return error(proto::ErrorCode::ProtocolError, fmt::format("body exceeds {} bytes", e.value));
    case K::BodyEmpty:
      return error(proto::ErrorCode::ProtocolError, "body must not be empty");
    case K::ChannelPoolFull:
      return error(proto::ErrorCode::ProtocolError, "channel pool full (255 max)");
    case K::ChannelNotFound:
      return error(proto::ErrorCode::UnknownChannel, fmt::format("channel {} not found", e.value));
    case K::ChannelNameEmpty:
      return error(proto::ErrorCode::ProtocolError, "channel name must not be empty");
    case K::Open:
    case K::Sqlite:
    case K::ReadOnly:
    case K::Damaged:
    case K::DiscriminatorPoolFull:
      break;
  }
  return error(proto::ErrorCode::ProtocolError, fmt::format("storage error: {}", e.message()));
}

// Cuts a page down to one frame in two passes: an estimate that encodes each dropped message once,
// then an exact check. With a limit of 1000, a reply of 1300 and oldest messages that encode to
// 201 bytes each, the size goes 1300, 1100, 900, and two are dropped.
proto::ServerMessage fitted_history(std::uint8_t channel_id,
                                    std::vector<proto::ChatMessage> messages, bool has_more) {
  proto::ServerMessage reply = sm::MessageHistory{channel_id, std::move(messages), has_more};
  std::size_t size = encoded_size(reply);
  if (size <= protocol::kMaxFrameBody) return reply;
  auto& history = std::get<sm::MessageHistory>(reply);
  // Drop from the oldest end by each message's own encoded size, then check the whole.
  std::size_t drop = 0;
  while (size > protocol::kMaxFrameBody && drop < history.messages.size()) {
    const std::size_t one = encoded_size(sm::MessagePosted{history.messages[drop]});
    // Sizes are unsigned: the min and the test for 0 keep both subtractions from wrapping. A
    // message that encodes to nothing leaves the size alone, but drop still advances, so the loop
    // ends.
    size -= std::min(size, one > 0 ? one - 1 : 0);
    ++drop;
  }
  // Erased in one go, since every erase at the front shifts all the messages that remain.
  history.messages.erase(history.messages.begin(),
                         history.messages.begin() + static_cast<std::ptrdiff_t>(drop));
  // Set whatever storage said: the messages dropped here are older ones the client can still
  // fetch.
  history.has_more = true;
  // Each pass encodes the whole reply again, which is why the estimate runs first and leaves
  // little to do here.
  while (!history.messages.empty() && encoded_size(reply) > protocol::kMaxFrameBody) {
    history.messages.erase(history.messages.begin());
  }
  return reply;
}

std::uint64_t realtime_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; the casts below would turn a negative count into a huge
  // number.
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below a second, cut down to whole milliseconds: 1.2345678 s gives 1 s and
  // 234567800 ns, so 1000 + 234 = 1234.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

}  // namespace vl::server
