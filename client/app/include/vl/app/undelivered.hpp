#pragma once
// Chat the engine reports undelivered, until it is back in front of the user, and the status line
// that speaks of it.
//
// A body is kept per channel and goes into the composer when that channel is shown with an empty
// composer: on the connection to the same server address, into a text channel of the same id and
// name. Until then the status line names the first kept body, whatever else would be shown. The
// first history page of a channel after a connect tells whether a body the engine could not
// confirm was stored after all; such a body is taken out again.

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vl/engine/commands.hpp"
#include "vl/protocol/records.hpp"

namespace vl::app {

struct ClientApp;

// A post or edit as the composer sent it, with what the history needs to recognise it later.
struct SentChat {
  std::uint8_t channel_id = 0;
  engine::ChatChange change = engine::ChatChange::Post;
  std::optional<std::uint64_t> message_id;  // the edited message
  std::string body;
  std::uint64_t newest_id = 0;  // the highest id the channel's store held at the send
  std::uint32_t author_id = 0;  // the own user id of the connection that sent it
  std::string author_name;      // and its name
};

// An undelivered post, edit or delete, and where it may come back.
struct KeptChat {
  SentChat chat;
  bool known = false;        // matched to a send, so the history can tell it was stored
  std::string server;        // the address of the connection it was typed on
  std::string channel_name;  // its channel's name then
};

struct UndeliveredState {
  enum class Line : std::uint8_t {
    None,       // the status line holds nothing of this module
    Named,      // "… nicht zugestellt: {first 60}": the first kept body
    Back,       // the text stands in the composer again
    Delivered,  // "… wurde doch zugestellt": until the composer next changes
    Delete,     // "Löschen nicht zugestellt": until the history shows it done
    TooLong,    // the composer's size status: until its text changes
  };
  std::deque<SentChat> sent;       // the newest posts and edits, to match reports with
  std::vector<KeptChat> kept;      // not back yet, in the order sent
  std::vector<KeptChat> back;      // put into the composer, making up `back_text`
  std::string back_text;           // the composer as the restore left it
  std::vector<KeptChat> deletes;   // told "Löschen nicht zugestellt", not seen done
  std::set<std::uint8_t> checked;  // channels whose first page since the connect was looked at
  std::string server;              // the address of the current or last connection
  std::string own_name;            // the own user's name on it
  Line line = Line::None;
  std::string line_text;      // the status text the line was set to
  std::string line_composer;  // the composer then (Delivered, TooLong)
};

// "Senden" sent `command` (a PostChat or EditChat) from the composer of `channel_id`.
void note_sent(ClientApp& app, std::uint8_t channel_id, const engine::EngineCommand& command);
// The engine's report of one post, edit or delete that did not reach the server.
void take_undelivered(ClientApp& app, engine::ev::ChatUndelivered report);
// Kept bodies of the channel in view go into its empty composer.
void bring_back(ClientApp& app);
// A history page of `channel_id`, before it is stored: the first since the connect takes out
// what it shows stored after all.
void check_history(ClientApp& app, std::uint8_t channel_id,
                   const std::vector<protocol::ChatMessage>& page);
// A new connection (automatic or by hand) as `identity`.
void undelivered_connected(ClientApp& app, const protocol::Identity& identity);
// The composer text is leaving with the connection: a restored text the user left as it was
// goes back to the kept ones, so it returns with the next connection; the status line no longer
// says it stands in the composer.
void undelivered_disconnected(ClientApp& app);
// Disconnected, ConnectFailed, ConnectionLost: the status goes unless it speaks of undelivered
// chat or of the settings file.
void clear_status_on_end(ClientApp& app);
// The composer's size status, cleared when its text changes.
void set_size_status(ClientApp& app, std::string text);
// Keeps the status line true: clears what no longer holds, names the first kept body.
void update_status_line(ClientApp& app);
// After the composer, the selection or the connection changed: the status line follows, and kept
// bodies come back where they now can.
void follow_undelivered(ClientApp& app);

}  // namespace vl::app
