#pragma once
// The central view of the connected window: the selected voice channel with its members or a join
// prompt, or the selected text channel's history with its composer strip.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl/app/client_app.hpp"
#include "vl/app/members.hpp"

namespace vl::app::channel_view {

inline constexpr std::string_view kNoChannelHint = "Wähle links einen Channel aus";
inline constexpr std::string_view kUnknownChannel = "(unbekannter Channel)";
inline constexpr std::string_view kInChannel = "in channel";
inline constexpr std::string_view kNobodyHere = "(nobody here yet)";
inline constexpr std::string_view kNotInVoice = "Du bist nicht in diesem Voice-Channel.";
inline constexpr std::string_view kJoinButton = "Beitreten";
inline constexpr std::string_view kNoMessages = "(noch keine Nachrichten)";
inline constexpr std::string_view kLoadOlderButton = "älteres laden";
inline constexpr std::string_view kEditedMark = "(edited)";
inline constexpr std::string_view kDeleteButton = "🗑";
inline constexpr std::string_view kDeleteHover = "löschen";
inline constexpr std::string_view kEditButton = "✎";
inline constexpr std::string_view kEditHover = "bearbeiten";
inline constexpr std::uint16_t kHistoryPage = 50;
inline constexpr float kComposerMinHeightReplying = 96.0f;
inline constexpr float kComposerMinHeight = 64.0f;

enum class Kind : std::uint8_t { NoSelection, Unknown, Voice, Text };

struct View {
  Kind kind = Kind::NoSelection;
  std::uint8_t channel_id = 0;
  std::string heading;               // the name (voice) or "# {name}" (text)
  bool in_channel = false;           // voice: the user is in it (members shown, else the join row)
  std::vector<MemberEntry> members;  // voice, in channel: empty shows "(nobody here yet)"
  std::string composer_id;           // text: "composer-{id}", one strip state per channel
  float composer_min_height = kComposerMinHeight;  // text: taller while replying
};
View view(const ClientApp& app);
// The same without the member entries: the window reads the lines in sight from `MemberLines`.
View view_rows(const ClientApp& app);

// "Beitreten": asks to join; the view changes when the engine reports the join.
void join_clicked(ClientApp& app, std::uint8_t channel_id);

struct History {
  bool empty = true;          // no store or no message: "(noch keine Nachrichten)" alone
  bool load_older = false;    // the "älteres laden" row at the top
  std::size_t row_count = 0;  // rows in display order, read by index with `message_row`
  std::uint64_t store = 0;    // which store the rows belong to (another after a delete)
};
History history(const ClientApp& app, std::uint8_t channel_id);

// How the rows of the channel's history changed since the last call (one reader: the window's
// row heights), oldest first.
std::vector<RowChange> take_row_changes(const ClientApp& app, std::uint8_t channel_id);
// The indices of the rows that show the messages `ids` (ascending); messages not shown have none.
std::vector<std::size_t> rows_showing(const ClientApp& app, std::uint8_t channel_id,
                                      std::vector<std::uint64_t> ids);

// "älteres laden": asks for the 50 messages before the oldest stored one (which may be a reply).
void load_older_clicked(ClientApp& app, std::uint8_t channel_id);

struct MessageRow {
  std::uint64_t id = 0;
  std::string_view author;  // valid until the store changes
  std::string_view body;
  int indent = 0;          // min(depth, 5) × 18
  bool is_target = false;  // the composer answers or edits it: filled
  bool is_own = false;     // by user id, never by name
  bool edited = false;
  bool deleted = false;  // drawn weak and italic, no buttons, not clickable
  bool show_edited_mark() const { return edited && !deleted; }
  bool show_actions() const { return is_own && !deleted; }
};
// The row at `index` of the history in display order; none past the end.
std::optional<MessageRow> message_row(const ClientApp& app, std::uint8_t channel_id,
                                      std::size_t index);
int indent_for_depth(std::uint32_t depth);

// A click on a message that is not deleted makes it the reply target. This, "✎" and the
// composer's own actions give the composer's input the keyboard focus.
void message_clicked(ClientApp& app, std::uint8_t channel_id, std::uint64_t id);
// "🗑": asks to delete the message; no confirmation.
void delete_message_clicked(ClientApp& app, std::uint64_t id);
// "✎": the composer takes the message's body (replacing what was typed) and targets it.
void edit_message_clicked(ClientApp& app, std::uint8_t channel_id, std::uint64_t id);

// The fill of the target message: the theme's selection colour at 35 % opacity.
Rgb target_fill(Rgb selection);

}  // namespace vl::app::channel_view
