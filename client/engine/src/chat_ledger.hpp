#pragma once
// The user's chat on one session: what was sent, held or answered. The server answers a
// session's messages in order, but a carried-out post, edit or delete has no answer of its own
// and an Error names no request; so each chat command goes out between two Pings (one between
// two chat commands serves both). It is delivered when the Pong after it comes with no Error
// since the Pong before it, refused when an Error came between them; a missing Pong (a later
// one came first) leaves the commands on either side of it undelivered, and so does the end of
// the connection. Private to the engine.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vl/engine/commands.hpp"
#include "vl/protocol/records.hpp"

namespace vl::engine {

class ChatLedger {
 public:
  using Answer = std::variant<ev::ChatDelivered, ev::ChatUndelivered>;

  // What goes back to the interface about a chat command that is not carried out; nullopt for
  // other commands. Edits and deletes name their message's channel as far as it is known.
  std::optional<ev::ChatUndelivered> report_of(const EngineCommand& command) const;

  // Before a chat command: the nonce of a Ping to send first, unless the last frame written (it
  // ends at `written`) is the Ping after the previous chat command.
  std::optional<std::uint64_t> ping_before(std::uint64_t written);
  // A chat command went out; the nonce of the Ping to send right after it.
  std::uint64_t sent(ev::ChatUndelivered report);
  // A Ping went out; the stream's written offset after it.
  void pinged(std::uint64_t nonce, std::uint64_t written);
  // A chat command that did not go out: undelivered.
  void not_sent(ev::ChatUndelivered report);

  // Server messages. An Error's text is the status the engine shows for it.
  void on_error(std::string text);
  // What the Pong settles, in send order.
  std::vector<Answer> on_pong(std::uint64_t nonce);

  // The connection ended: every command not answered is undelivered, and the next one starts
  // with a Ping of its own.
  void end_of_connection();
  // A new connection: the old one's message ids mean nothing on it.
  void connected();
  // Undelivered so far, to be reported; the ledger forgets them.
  std::vector<ev::ChatUndelivered> take_undelivered();

  // The own user's messages on this connection, for an edit's or a delete's channel.
  void note_message(const protocol::ChatMessage& message, std::uint32_t own_user_id);
  std::uint8_t channel_of(std::uint64_t message_id) const;

 private:
  // A Ping in flight and the chat command sent right before it.
  struct InFlight {
    std::uint64_t nonce = 0;
    std::optional<ev::ChatUndelivered> before;
  };
  std::deque<InFlight> pings_;
  // Sent, its Ping after not yet: answered with that Ping's Pong.
  std::optional<ev::ChatUndelivered> unpinged_;
  std::optional<std::string> error_;  // the first Error since the last Pong
  std::uint64_t next_nonce_ = 1;
  std::optional<std::uint64_t> after_ping_;  // the written offset right after the last Ping
  std::vector<ev::ChatUndelivered> undelivered_;
  // Message id -> channel; the newest kOwnMessagesKept (ids and the own user are the
  // connection's).
  std::map<std::uint64_t, std::uint8_t> own_messages_;
};

}  // namespace vl::engine
