#pragma once
// The create/edit channel dialog and the delete confirmation, with what their buttons do.

#include <cstdint>
#include <string>
#include <string_view>

#include "vl/app/client_app.hpp"

namespace vl::app::channel_dialogs {

inline constexpr std::string_view kNameLabel = "Name";
inline constexpr std::string_view kKindLabel = "Typ";
inline constexpr std::string_view kVoiceRadio = "🔊 Voice";
inline constexpr std::string_view kThreadedRadio = "# Threaded";
inline constexpr std::string_view kKindWarning =
    "⚠ Achtung: Channel-Typ wird geändert. Beim Wechsel von 'Threaded' auf 'Voice' werden "
    "Chat-Nachrichten in der UI ausgeblendet — die Daten bleiben in der DB, sind aber für Nutzer "
    "nicht mehr sichtbar.";
inline constexpr Rgb kWarningColour{229, 183, 46};
inline constexpr float kWarningSize = 11.5f;
inline constexpr std::string_view kCancelButton = "Abbrechen";
inline constexpr std::string_view kDeleteTitle = "Channel löschen?";
inline constexpr std::string_view kDeleteButton = "Löschen";
inline constexpr Rgb kDeleteColour{229, 107, 107};

// "Neuen Channel erstellen" or "Channel bearbeiten".
std::string_view title(const ChannelDialog& d);
// Shown while editing and the chosen kind differs from the kind the channel had.
bool kind_warning_shown(const ChannelDialog& d);
// "Erstellen" or "Speichern", enabled while the trimmed name is not empty.
std::string_view confirm_label(const ChannelDialog& d);
bool confirm_enabled(const ChannelDialog& d);

// One frame's outcome of the dialog: cancel wins over a submit in the same frame.
enum class DialogAction : std::uint8_t { None, Cancel, Submit };
// Applies it: a submit sends CreateChannel or EditChannel with the trimmed name; submit and cancel
// close the dialog. A submit while the confirm button is disabled does nothing.
void apply_dialog(ClientApp& app, DialogAction action);

// "'{}' wird vom Server entfernt. …" with the name the channel had when the prompt opened.
std::string delete_text(const DeleteChannelPrompt& p);
enum class PromptAction : std::uint8_t { None = 0, Cancel = 1, Confirm = 2 };
// A confirm sends DeleteChannel; confirm and cancel close the prompt.
void apply_prompt(ClientApp& app, PromptAction action);

}  // namespace vl::app::channel_dialogs
