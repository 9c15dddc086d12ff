#pragma once
// Chat the engine reports undelivered or refused, and text left in the composer when a
// connection ended, until it is back in front of the user; and the status line that speaks of it.
//
// Every post and edit is paired with the engine's reports by the number the composer gave it,
// never by its text. A body is kept per channel and goes into the composer when that channel is
// shown with an empty composer: on the connection to the same server address, into a text
// channel of the same id and name. While such a body waits, the status line names it; a body
// that cannot come back (another server, a renamed or deleted channel) never holds the status
// line: the channel view lists it, where one click puts it into the composer and "✕" drops it.
// The first history page of a channel after a connect tells whether a body the server did not
// answer was stored after all; such a body is taken out again.

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vl/engine/commands.hpp"
#include "vl/protocol/records.hpp"

namespace vl::app {

struct ClientApp;

// A post or edit as the composer sent it, with what the history needs to recognise it later.
struct SentChat {
  engine::ChatRef ref = 0;
  std::uint8_t channel_id = 0;
  engine::ChatChange change = engine::ChatChange::Post;
  std::optional<std::uint64_t> message_id;  // the edited message
  std::string body;
  std::uint64_t newest_id = 0;  // the highest id the channel's store held at the send
  std::uint32_t author_id = 0;  // the own user id of the connection that sent it
  std::string author_name;      // and its name
  std::string channel_name;     // the channel's name at the send
};

// An undelivered post, edit or delete, or a text the composer held, and where it may come back.
struct KeptChat {
  SentChat chat;
  bool known = false;  // matched to its send, unanswered: the history can tell it was stored
  std::optional<std::string> refused;  // the server's error, when it said no
  bool draft = false;                  // never sent: text the composer held at a connection's end
  std::string server;                  // the address of the connection it was typed on
};

struct UndeliveredState {
  // What the status line says of this module. Which line wins over which, and when each leaves,
  // is one table (next_line).
  enum class Line : std::uint8_t {
    None,       // the status line holds nothing of this module
    Delete,     // "Löschen nicht zugestellt": until the history shows it done
    Delivered,  // "… wurde doch zugestellt": until the composer next changes
    Back,       // the text stands in the composer again: until sent, emptied or replaced
    Named,      // "… nicht zugestellt: {first 60}": a kept body that waits for its channel
    TooLong,    // the composer's size status: until its text changes
  };
  std::deque<SentChat> sent;       // posts and edits not answered yet
  std::vector<KeptChat> kept;      // not back yet, in the order sent
  std::vector<KeptChat> back;      // put into the composer, making up `back_text`
  std::string back_text;           // the composer as the restore left it
  std::vector<KeptChat> deletes;   // told "Löschen nicht zugestellt", not seen done
  bool delete_untold = false;      // a delete whose line a body of the same report took
  std::set<std::uint8_t> checked;  // channels whose first page since the connect was looked at
  std::string server;              // the address of the current or last connection
  std::string own_name;            // the own user's name on it
  engine::ChatRef last_ref = 0;    // the number of the newest send
  Line line = Line::None;
  std::string line_text;                      // the status text the line was set to
  std::string line_composer;                  // the composer then
  std::optional<std::uint64_t> line_reply{};  // the reply target then
};

// What the status line's rules look at after a change.
struct LineFacts {
  bool replaced = false;          // another text took the status line since the line was set
  bool composer_changed = false;  // the composer differs from what it held then
  bool composer_empty = false;
  bool reply_changed = false;  // the composer's reply or edit target changed since
  bool deletes_done = false;   // no undelivered delete is waiting any more
  bool waiting = false;        // a kept body waits to come back into its channel
};
// The line after a change: the table of which line wins and when each leaves.
UndeliveredState::Line next_line(UndeliveredState::Line line, const LineFacts& facts);

// The composer is about to send `command` (a PostChat or EditChat) from the composer of
// `channel_id`: it gets its number, and its send is noted.
void note_sent(ClientApp& app, std::uint8_t channel_id, engine::EngineCommand& command);
// The engine's report of one post, edit or delete that was not carried out.
void take_undelivered(ClientApp& app, engine::ev::ChatUndelivered report);
// The server carried out a post, edit or delete.
void take_delivered(ClientApp& app, engine::ev::ChatDelivered report);
// Kept bodies of the channel in view go into its empty composer.
void bring_back(ClientApp& app);
// A history page of `channel_id`, before it is stored: the first since the connect takes out
// what it shows stored after all.
void check_history(ClientApp& app, std::uint8_t channel_id,
                   const std::vector<protocol::ChatMessage>& page);
// A new connection (automatic or by hand) as `identity`; `dropped` is the channel the
// selection had, when the new channel list no longer has it.
void undelivered_connected(ClientApp& app, const protocol::Identity& identity,
                           std::optional<protocol::Channel> dropped);
// The composer text is leaving with the connection: it is kept for the next connection (a
// restored text left as it was goes back as it came); the status line no longer says it stands
// in the composer.
void undelivered_disconnected(ClientApp& app);
// Disconnected, ConnectFailed, ConnectionLost: the status goes unless it speaks of undelivered
// chat or of the settings file.
void clear_status_on_end(ClientApp& app);
// The composer's size status, cleared when its text changes.
void set_size_status(ClientApp& app, std::string text);

// Kept bodies that cannot come back by themselves, for the list in the channel view.
std::vector<const KeptChat*> kept_elsewhere(const ClientApp& app);
// The list's line of a kept body: "nicht zugestellt: {first 60}" (or "abgelehnt: …").
std::string kept_label(const KeptChat& kept);
// A click on the list's first body: it goes whole into the composer of the text channel on
// screen (after what the composer holds, on a line of its own).
void take_kept_clicked(ClientApp& app);
// "✕" beside it: the first body is dropped.
void discard_kept_clicked(ClientApp& app);
inline constexpr std::string_view kDiscardKept = "✕";
inline constexpr std::string_view kDiscardKeptHover = "Text verwerfen";
inline constexpr std::string_view kTakeKeptHover = "in das Eingabefeld übernehmen";

// Once per frame, after the events and the panels: kept bodies come back where they now can,
// and the status line follows.
void follow_undelivered(ClientApp& app);

}  // namespace vl::app
