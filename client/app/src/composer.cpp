/*
 * Decides when Enter sends, what the typed text becomes and what the reply bar shows.
 * app.reply_target selects the mode: one that points to the user's own stored message means
 * editing, another one a reply, and none a new message. send and reply_bar apply the same test, so
 * the bar shows what sending will do.
 */
#include "vl/app/composer.hpp"

#include <fmt/format.h>

#include "vl/app/text.hpp"

namespace vl::app::composer {
namespace {

const ChatMessage* target_message(const ClientApp& app, std::uint8_t channel_id) {
  if (!app.reply_target) return nullptr;
  const auto chat = app.chats.find(channel_id);
  if (chat == app.chats.end()) return nullptr;
  const auto it = chat->second.messages().find(*app.reply_target);
  return it == chat->second.messages().end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> reply_preview(const ClientApp& app, std::uint8_t channel_id) {
  const ChatMessage* m = target_message(app, channel_id);
  if (!m) return std::nullopt;
  return fmt::format("@{}: {}", m->user_name, ellipsize(m->body, kPreviewChars));
}

std::optional<ReplyBar> reply_bar(const ClientApp& app, std::uint8_t channel_id) {
  if (!app.reply_target) return std::nullopt;
  const ChatMessage* m = target_message(app, channel_id);
  // Without a user id the comparison is false, so nothing counts as the user's own.
  if (m && app.my_user_id == m->user_id) {
    return ReplyBar{.mark = kEditMark,
                    .text = fmt::format("bearbeiten: {}", ellipsize(m->body, kPreviewChars)),
                    .cancel_hover = kEditCancelHover,
                    .editing = true};
  }
  auto preview = reply_preview(app, channel_id);
  // The target may not be stored, for instance after old messages were dropped; the bar still
  // appears, with kNoPreview as its text.
  return ReplyBar{.mark = kReplyMark,
                  .text = preview ? std::move(*preview) : std::string(kNoPreview),
                  .cancel_hover = kCancelHover};
}

void cancel_reply_clicked(ClientApp& app) {
  app.reply_target.reset();
  app.focus_composer = true;
}

bool enter_sends(const FrameInput& input, bool input_focused) {
  if (!input_focused || !input.has_focus || input.shift_held) return false;
  for (const auto& e : input.events) {
    if (e.kind == InputKind::Key && e.key.pressed && is_enter(e.key)) return true;
  }
  return false;
}

SendResult send(ClientApp& app, std::uint8_t channel_id) {
  app.focus_composer = true;
  const std::string_view text = trim_unicode_ws(app.composer_text);
  if (text.empty()) return SendResult::Empty;
  // Counts bytes of the trimmed text, not characters: an ä in UTF-8 can take two. The typed text
  // stays in the composer for shortening.
  if (text.size() > kMaxBodyBytes) {
    set_size_status(
        app, fmt::format("message not sent: {} bytes, at most {}", text.size(), kMaxBodyBytes));
    return SendResult::TooLong;
  }
  std::string body(text);
  const ChatMessage* target = target_message(app, channel_id);
  // A target that is not stored cannot be known as the user's own, so it goes out as the parent of
  // a new message.
  engine::EngineCommand command =
      target && app.my_user_id == target->user_id
          ? engine::EngineCommand{engine::cmd::EditChat{
                {.id = target->id, .body = std::move(body)}}}
          : engine::EngineCommand{engine::cmd::PostChat{{.channel_id = channel_id,
                                                         .parent_id = app.reply_target,
                                                         .body = std::move(body)}}};
  // Has to come before the command is moved away.
  note_sent(app, channel_id, command);
  app.send(std::move(command));
  app.composer_text.clear();
  app.reply_target.reset();
  follow_undelivered(app);
  return SendResult::Sent;
}

}  // namespace vl::app::composer
