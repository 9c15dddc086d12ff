#pragma once
// The channel list of the side panel: voice channels, then text channels, the members under the
// user's voice channel, and an administrator's create, reorder, edit and delete controls.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl/app/client_app.hpp"
#include "vl/app/members.hpp"

namespace vl::app::channel_list {

inline constexpr std::string_view kHeading = "channels";
inline constexpr std::string_view kVoiceHeading = "VOICE";
inline constexpr std::string_view kTextHeading = "TEXT";
inline constexpr std::string_view kAddChannelButton = "+ Channel";
inline constexpr std::string_view kEditEntry = "Bearbeiten";
inline constexpr std::string_view kDeleteEntry = "Löschen";
inline constexpr Rgb kDeleteColour{229, 107, 107};
inline constexpr std::string_view kDragIdText = "channel-drag";  // with the channel id

struct ChannelRow {
  Channel channel;
  std::string label;  // "{icon} {name}"
  bool selected = false;
  bool is_voice_channel = false;  // the voice channel the user is in
};

// One frame's list, built from a copy of the channels: a swap made by a row shows next frame.
struct ChannelListView {
  std::vector<ChannelRow> voice;     // heading "VOICE" and 8 px after, only when not empty
  std::vector<ChannelRow> text;      // heading "TEXT", only when not empty
  std::vector<MemberEntry> members;  // under the row with is_voice_channel
  bool admin = false;                // the "+ Channel" strip, dragging and the channel menu
};
ChannelListView list_view(const ClientApp& app);
// The same without the member entries: the window reads the lines in sight from `MemberLines`.
ChannelListView list_rows(const ClientApp& app);

// "#" for a text channel, "🔊" for the user's voice channel, two blanks for another voice channel.
std::string_view channel_icon(const Channel& channel, bool is_voice_channel);

// A click on a row that is not selected selects it, clears the reply target and the composer and
// subscribes a text channel's chat on its first selection in this connection. While a drag is
// under way it does nothing: the release that ends a drag is no click.
void row_clicked(ClientApp& app, std::uint8_t channel_id);
// A double click on a voice channel the user is not in asks to join it.
void row_double_clicked(ClientApp& app, std::uint8_t channel_id);

// Administrator controls; each does nothing for a member.
void add_channel_clicked(ClientApp& app);
void edit_clicked(ClientApp& app, const Channel& channel);
void delete_clicked(ClientApp& app, const Channel& channel);
void drag_started(ClientApp& app, std::uint8_t channel_id);
// The pointer was released while dragging, over the row of `target` (none: over no row): the
// two channels swap places and the whole new order is sent. The drag ends in every case.
void drag_released(ClientApp& app, std::optional<std::uint8_t> target);

// Another member's line has the member menu; the user's own has none.
inline bool member_has_menu(const MemberEntry& entry) {
  return !entry.is_me;
}

}  // namespace vl::app::channel_list
