#pragma once
// The composer strip of a text channel: the reply bar and the input with "Senden".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vl/app/client_app.hpp"

namespace vl::app::composer {

inline constexpr std::string_view kReplyMark = "⤷";
inline constexpr std::string_view kNoPreview = "(antwort)";
inline constexpr std::string_view kCancelButton = "✕";
inline constexpr std::string_view kCancelHover = "Antwort abbrechen";
inline constexpr std::string_view kEditMark = "✎";
inline constexpr std::string_view kEditCancelHover = "Bearbeiten abbrechen";
inline constexpr std::string_view kInputHint =
    "Nachricht schreiben — Enter zum Senden, Shift+Enter neue Zeile";
inline constexpr std::string_view kSendButton = "Senden";
inline constexpr std::size_t kPreviewChars = 60;
// The server refuses longer bodies; the composer keeps such a text instead of losing it.
using protocol::kMaxBodyBytes;

// "@{author}: {first 60 characters}{…}" of the reply target when this channel stores it.
std::optional<std::string> reply_preview(const ClientApp& app, std::uint8_t channel_id);

// The bar above the input while a reply target is set. Editing is never silent: while the
// target is one of the user's own stored messages the next send replaces that message's text,
// and the bar says so.
struct ReplyBar {
  std::string_view mark;  // "⤷" (text size 13), "✎" while editing
  std::string text;       // the preview, "(antwort)", or "bearbeiten: {first 60}{…}"
  std::string_view cancel_hover;
  bool editing = false;
};
// None (no bar) without a target.
std::optional<ReplyBar> reply_bar(const ClientApp& app, std::uint8_t channel_id);
// "✕": no reply target any more; the text stays and the input takes the focus.
void cancel_reply_clicked(ClientApp& app);

// Enter sends while the input has the focus (and the window too): a press of Enter in this frame
// (auto-repeats count, releases do not) without Shift held.
bool enter_sends(const FrameInput& input, bool input_focused);

enum class SendResult : std::uint8_t {
  Sent,     // one command went out; text and reply target cleared
  Empty,    // white space only: nothing changes
  TooLong,  // over 4096 bytes: nothing sent, text and target kept, the status line says why
};
// "Senden" or Enter: EditChat when the target is the user's own stored message, else PostChat
// (a reply when a target is set), with the trimmed text. The input keeps (or takes back) the
// keyboard focus whatever the result.
SendResult send(ClientApp& app, std::uint8_t channel_id);

}  // namespace vl::app::composer
