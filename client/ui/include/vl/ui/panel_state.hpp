#pragma once
// What the panels keep from one frame to the next: sizes measured in the last frame, the shown
// history's row layout, the voice members' lines and the text fields' editing state. One per
// window, owned by it and handed to each panel as it is drawn, on the interface thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include "vl/app/members.hpp"
#include "vl/ui/widgets.hpp"

namespace vl::ui {

// The bars' heights from their content and the side panel's width, which the user may drag (kept
// for the life of the window only).
struct FrameLayout {
  float top = 34.0f;
  float bottom = 34.0f;
  float side = 220.0f;
  float notice_height = 0.0f;  // the notice box of the previous frame; 0: none yet
};

// Where the rows of the shown history stand: their heights and tops, kept up to date from the
// store's row changes, so a frame measures only new or changed rows and draws only those in sight.
struct HistoryLayout {
  std::uint64_t store = 0;  // the store laid out; another one starts anew
  float width = -1.0f;
  std::optional<std::uint32_t> me;  // whose messages carry buttons (a taller header)
  float origin = 0.0f;              // where the first row starts
  std::vector<float> heights;       // per row; below 0: to be measured
  std::vector<float> tops;          // per row, and one past the last: the bottom of the history
  // The message whose row stood at the top of the view in the last frame, with its row and the
  // row's top then: rows added above it (an older page) do not move it on the screen.
  std::optional<std::uint64_t> anchor;
  std::size_t anchor_row = 0;
  float anchor_top = 0.0f;
};

// The notice box's heights measured in the last frame: the scrolling part's content, its height,
// and the rest of the box (the box's height, which follows the last frame's content, less that
// part).
struct NoticeLayout {
  float content = -1.0f;  // none yet: the scroll area takes all the room there is
  float scroll = -1.0f;
  float fixed = 120.0f;
};

struct ChannelViewState {
  HistoryLayout history;
  app::MemberLines members;  // of the user's voice channel, when it is the one shown
};

struct PanelState {
  FrameLayout layout;
  TextFields fields;
  app::MemberLines side_members;  // under the user's voice channel in the channel list
  ChannelViewState channel_view;
  NoticeLayout notice;
};

}  // namespace vl::ui
