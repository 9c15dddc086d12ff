#pragma once
// The whole state of the desktop interface and its per-frame update, without drawing.
//
// Owned by the window for the life of the window and changed only on the interface thread inside
// the frame update (directly, by `drain_engine_events`, or by the page actions); no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vl/app/chat.hpp"
#include "vl/app/input.hpp"
#include "vl/app/notice.hpp"
#include "vl/app/undelivered.hpp"
#include "vl/engine/commands.hpp"
#include "vl/engine/config.hpp"
#include "vl/engine/local_server.hpp"
#include "vl/protocol/records.hpp"

namespace vl::app {

using audio::DeviceEntry;
using engine::EngineCommand;
using engine::PttMode;
using protocol::Channel;
using protocol::ChannelKind;
using protocol::Presence;
using protocol::UserInfo;

// Writes a settings record and tells what came of it; the window hands in `engine::save_config`,
// tests a recorder.
using SettingsSaver = std::function<engine::ConfigSave(const engine::ClientConfig&)>;

// The pending create or edit dialog of a channel.
struct ChannelDialog {
  std::string name;                       // the name field, edited in place
  std::optional<ChannelKind> old_kind{};  // absent: creating; present: editing `channel_id`
  std::uint8_t channel_id = 0;
  ChannelKind kind = ChannelKind::Voice;
  friend bool operator==(const ChannelDialog&, const ChannelDialog&) = default;
};

struct DeleteChannelPrompt {
  std::string name;  // the channel's name when the prompt opened
  std::uint8_t channel_id = 0;
  friend bool operator==(const DeleteChannelPrompt&, const DeleteChannelPrompt&) = default;
};

// Undelivered chat the engine reports one event after another: whether it told of a post or an
// edit.
struct UndeliveredReport {
  bool body_told = false;
};

struct ClientApp {
  engine::CommandSender cmd;
  engine::EventReceiver events;
  // The user's settings, the window's working copy: the pages edit it, save_settings writes it
  // whole; `client_token_hex` is only carried through to the file.
  engine::ClientConfig settings;
  // The push-to-talk key the engine was last asked for, bound or not: the engine holds it as its
  // key, so the settings sent with the next change carry it rather than ask for the old one again.
  std::string ptt_key_asked;
  std::vector<Channel> channels;        // server order
  std::vector<UserInfo> voice_members;  // of the user's voice channel
  // Takes a value new in the process whenever the drain applies an event that may change
  // `voice_members`, so what is derived from the list is rebuilt only then.
  std::uint64_t voice_members_revision = 0;
  std::unordered_set<std::uint32_t> speaking;
  std::unordered_map<std::uint32_t, Presence> presences;
  std::optional<std::string> input_in_use;
  std::optional<std::string> output_in_use;
  std::vector<DeviceEntry> input_devices;
  std::vector<DeviceEntry> output_devices;
  std::optional<std::string> status;
  std::optional<Notice> notice;
  std::optional<std::string> hotkey_notice;
  std::unordered_map<std::uint8_t, ChannelChat> chats;
  std::set<std::uint8_t> subscribed;
  std::string composer_text;
  // Between consecutive ChatUndelivered events; any other event ends the report.
  std::optional<UndeliveredReport> undelivered;
  UndeliveredState undelivered_chat;
  std::string display_name;
  std::optional<ChannelDialog> channel_dialog;
  std::optional<DeleteChannelPrompt> delete_prompt;
  std::unordered_map<std::uint32_t, float> user_volume;
  std::unordered_map<std::uint32_t, bool> user_muted;
  engine::LocalServer local_server;
  std::optional<std::string> host_error;
  std::string admin_token;                                       // never saved
  std::optional<std::pair<std::uint64_t, std::uint64_t>> rates;  // sent, received per second
  std::optional<std::uint64_t> reply_target;
  std::optional<std::uint32_t> my_user_id;
  Instant last_activity{};
  float mic_level = 0.0f;
  std::optional<std::uint8_t> voice_channel;
  std::optional<std::uint8_t> selected_channel;
  std::optional<std::uint8_t> drag;
  bool connecting = false;
  bool connected = false;
  bool reconnecting =
      false;  // between Reconnecting and Reconnected, ConnectionLost or Disconnected
  bool capturing_key = false;
  bool echo_on = false;
  bool ptt_down = false;
  bool settings_open = false;
  bool is_admin = false;
  // The status says the settings file failed to load or changed elsewhere; PttKeyBound leaves
  // it until Connecting.
  bool settings_status_held = false;
  // The composer's input takes the keyboard focus when it is next drawn (after "✎", a click on a
  // message, "✕" and a send), so the next keystrokes go into the text.
  bool focus_composer = false;

  SettingsSaver saver;

  // Takes `config` as the settings record (the engine starts with the same), sets everything else
  // to its start value (`last_activity` 60 s before `now`, so the first input pings at once) and
  // sends nothing. After a settings file that failed to load, the status line says so.
  static ClientApp create(engine::CommandSender cmd, engine::EventReceiver events,
                          engine::ClientConfig config, Instant now, SettingsSaver saver,
                          std::optional<engine::ConfigLoadFailure> settings_failure = std::nullopt);

  // Sends a command without waiting; a send to an engine that is gone is dropped.
  void send(EngineCommand command) const;
};

// Writes the settings record (never the admin token) through the saver. A file that changed
// elsewhere, so that nothing more is saved this run, is told on the status line.
void save_settings(ClientApp& app);
// After a change of `settings`: sends the engine's share whole (ApplySettings, with the key last
// asked for) and saves the record. Every run-time setting goes this way.
void apply_settings(ClientApp& app);
// Asks the engine for another push-to-talk key, with the rest of the settings as they are; the
// record takes the key (and saves it) when the engine reports it bound.
void ask_ptt_key(ClientApp& app, std::string key);

// What the window does after the model's part of a frame.
struct FrameResult {
  bool close_window = false;  // the shutdown flag is set: close (the frame is still drawn whole)
  std::chrono::milliseconds repaint_within{50};
  // False while a notice is shown (or was, when a key closed it): the frame's keys and text
  // belong to the notice, not to the panels under it.
  bool keys_reach_panels = true;
};

// The model's part of a frame, before anything is drawn: the shutdown check, the engine events,
// the activity ping and the keys (key capture or in-window push-to-talk).
FrameResult begin_frame(ClientApp& app, const FrameInput& input);

// The frame steps on their own (begin_frame runs them in this order).
void activity_ping(ClientApp& app, const FrameInput& input);
void handle_keys(ClientApp& app, const FrameInput& input);

// Which page the central area shows.
enum class CentralPage : std::uint8_t {
  Connected,  // the side panel with the channel list and the channel view
  Settings,   // the settings page (also while connected)
  Connect,    // the connect page
};
CentralPage central_page(const ClientApp& app);

// A button of the notice was clicked: whatever its action says, the notice closes.
void notice_button_clicked(ClientApp& app);
// While a notice is shown, a press of Enter, keypad Enter or Escape (not an auto-repeat of a
// key held from before) presses its first button ("OK"). Returns whether one did.
bool notice_keys(ClientApp& app, const FrameInput& input);

// Where the notice box stands: its top-left corner from the window's centre and the box's height
// in the previous frame (none before its first frame), over a black layer of alpha 140.
struct NoticePlacement {
  float x = 0.0f;
  float y = 0.0f;
};
inline constexpr std::uint8_t kNoticeDimAlpha = 140;
inline constexpr float kNoticeContentWidth = 460.0f;
NoticePlacement notice_placement(float centre_x, float centre_y, std::optional<float> last_height);
// The box never grows past the window, so "OK" stays visible at every size: the message and the
// details scroll inside what the window leaves (40 above, 8 below) after the box's fixed parts
// (title, margins, buttons). Returns the scroll area's height for `content` of that height.
inline constexpr float kNoticeTop = 40.0f;
inline constexpr float kNoticeBottomGap = 8.0f;
float notice_scroll_height(float window_height, float fixed_height, float content_height);

}  // namespace vl::app
