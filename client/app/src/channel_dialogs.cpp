/*
 * Supplies the wording and rules of the dialog that creates or edits a channel and of the prompt
 * that deletes one, and turns their buttons into engine commands. Both live as optionals in
 * ClientApp: apply_dialog and apply_prompt do nothing while theirs is empty, send at most one
 * command and then empty it. Whether old_kind is set decides between editing and creating.
 */
#include "vl/app/channel_dialogs.hpp"

#include <fmt/format.h>

#include "vl/app/text.hpp"

namespace vl::app::channel_dialogs {

std::string_view title(const ChannelDialog& d) {
  return d.old_kind ? "Channel bearbeiten" : "Neuen Channel erstellen";
}

bool kind_warning_shown(const ChannelDialog& d) {
  // Creating never warns, as there is no former kind to differ from.
  return d.old_kind && *d.old_kind != d.kind;
}

std::string_view confirm_label(const ChannelDialog& d) {
  return d.old_kind ? "Speichern" : "Erstellen";
}

bool confirm_enabled(const ChannelDialog& d) {
  return !trim_unicode_ws(d.name).empty();
}

void apply_dialog(ClientApp& app, DialogAction action) {
  if (!app.channel_dialog || action == DialogAction::None) return;
  if (action == DialogAction::Submit) {
    const ChannelDialog& d = *app.channel_dialog;
    // A blank name keeps the dialog open, because the reset below is skipped.
    if (!confirm_enabled(d)) return;
    std::string name(trim_unicode_ws(d.name));
    if (d.old_kind) {
      app.send(
          engine::cmd::EditChannel{.id = d.channel_id, .name = std::move(name), .kind = d.kind});
    } else {
      app.send(engine::cmd::CreateChannel{.name = std::move(name), .kind = d.kind});
    }
  }
  app.channel_dialog.reset();
}

std::string delete_text(const DeleteChannelPrompt& p) {
  return fmt::format(
      "'{}' wird vom Server entfernt. Alle Voice-Member werden gekickt; Chat-Nachrichten bleiben "
      "in der Datenbank, sind aber für Nutzer nicht mehr sichtbar.",
      p.name);
}

void apply_prompt(ClientApp& app, PromptAction action) {
  if (!app.delete_prompt || action == PromptAction::None) return;
  if (action == PromptAction::Confirm)
    app.send(engine::cmd::DeleteChannel{app.delete_prompt->channel_id});
  app.delete_prompt.reset();
}

}  // namespace vl::app::channel_dialogs
