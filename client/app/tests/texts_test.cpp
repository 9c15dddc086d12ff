// The fixed texts the panels draw, as the user reads them: a wrong word in a label is caught
// here, since the drawing tests only see pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vl/app/channel_dialogs.hpp"
#include "vl/app/channel_list.hpp"
#include "vl/app/channel_view.hpp"
#include "vl/app/composer.hpp"
#include "vl/app/connect_page.hpp"
#include "vl/app/local_server.hpp"
#include "vl/app/member_menu.hpp"
#include "vl/app/settings_page.hpp"

namespace vl::app {
namespace {

// Compares the constants from the page headers with a second copy written out here. No app, window
// or engine is needed. A deliberate change of a label has to be made in both places, and the mix
// of German and English is part of what is compared.
TEST(Texts, FixedLabelsAndHints) {
  struct Case {
    // Only a view of the constant, which lives for the whole program; the expected text is the
    // entry's own copy.
    std::string_view shown;
    std::string expected;
  };
  // Entries taken from an option list, such as kPresenceOptions[1] or kModeOptions[0], also fix
  // the position, so reordering the options fails here even if the words are unchanged. Long texts
  // are split into neighbouring literals, which the language joins without adding anything: the
  // space at each seam has to be inside one of the pieces, or the comparison fails.
  const std::vector<Case> cases = {
      // channel list
      {channel_list::kVoiceHeading, "VOICE"},
      {channel_list::kTextHeading, "TEXT"},
      {channel_list::kAddChannelButton, "+ Channel"},
      {channel_list::kEditEntry, "Bearbeiten"},
      {channel_list::kDeleteEntry, "Löschen"},
      // channel view
      {channel_view::kNoChannelHint, "Wähle links einen Channel aus"},
      {channel_view::kUnknownChannel, "(unbekannter Channel)"},
      {channel_view::kInChannel, "in channel"},
      {channel_view::kNotInVoice, "Du bist nicht in diesem Voice-Channel."},
      {channel_view::kNoMessages, "(noch keine Nachrichten)"},
      {channel_view::kDeleteHover, "löschen"},
      // composer
      {composer::kCancelHover, "Antwort abbrechen"},
      {composer::kInputHint, "Nachricht schreiben — Enter zum Senden, Shift+Enter neue Zeile"},
      // settings page
      {settings_page::kBackButton, "‹  Zurück"},
      {settings_page::kBackHover, "Einstellungen schließen"},
      {settings_page::kPresenceOptions[1].label, "abwesend (AFK)"},
      {settings_page::kPresenceOptions[2].label, "nicht stören (DND, mutet Mikrofon)"},
      {settings_page::kAfkSlider.label, "AFK nach (s)"},
      {settings_page::kPttModeHeading, "PTT mode"},
      {settings_page::kModeOptions[0].label, "voice activation"},
      {settings_page::kHotkeyHeading, "PTT hotkey"},
      {settings_page::kHotkeyWarningHover,
       "Globaler Hotkey nicht verfügbar — die Taste löst PTT nur aus, solange dieses Fenster "
       "fokussiert ist. Versuche eine andere Taste, falls das stört."},
      {settings_page::kDefaultKeyButton, "default (#)"},
      {settings_page::kGlobalHotkeyHover,
       "Wenn aktiv wird die PTT-Taste systemweit abgefangen — voice-lumna empfängt sie auch wenn "
       "das Fenster nicht im Vordergrund ist. Andere Programme sehen die Taste dann nicht mehr. "
       "Standard: aus."},
      {settings_page::kOutputHeading, "output device"},
      {settings_page::kNoDevices, "no devices enumerated — click refresh"},
      // member menu
      {member_menu::kVolumeSlider.label, "Lautstärke"},
      {member_menu::kMuteLabel, "Lokal stummschalten"},
      {member_menu::kKickButton, "Kicken"},
      {member_menu::kBanButton, "Bannen"},
      // channel dialogs
      {channel_dialogs::kVoiceRadio, "🔊 Voice"},
      {channel_dialogs::kThreadedRadio, "# Threaded"},
      {channel_dialogs::kKindWarning,
       "⚠ Achtung: Channel-Typ wird geändert. Beim Wechsel von 'Threaded' auf 'Voice' werden "
       "Chat-Nachrichten in der UI ausgeblendet — die Daten bleiben in der DB, sind aber für "
       "Nutzer nicht mehr sichtbar."},
      {channel_dialogs::kCancelButton, "Abbrechen"},
      {channel_dialogs::kDeleteTitle, "Channel löschen?"},
      {channel_dialogs::kDeleteButton, "Löschen"},
      // LAN hosting
      {connect_page::kHostHeading, "Eigenen Server hosten"},
      {lan::kStoppedHint,
       "Startet einen voice-lumna-Server auf diesem Rechner. Friends können sich mit deiner "
       "LAN-IP verbinden — kein eigener Server nötig."},
      {lan::kRunningHint,
       "Friends connecten mit deiner LAN-IP + Port — z.B. 192.168.1.42:5050. Lokale IP findest "
       "du via `hostname -I` oder im OS-Netzwerkdialog."},
  };
  // EXPECT goes on after a mismatch, so one run reports each wrong text. The failure prints both
  // strings, which is enough to find the entry without a name for the case.
  for (const Case& c : cases) EXPECT_EQ(c.shown, c.expected);
}

}  // namespace
}  // namespace vl::app
