/*
 * Checks the channel dialogs and the menu of a voice member through the functions behind their
 * buttons. A dialog is plain state in the app: applying an action to it may queue one engine
 * command and decides whether the dialog stays open. The member menu works on maps keyed by user
 * id and queues a command when a value really changes. Kicking and banning depend on the admin
 * flag, which comes with the connection.
 */
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "vl/app/channel_dialogs.hpp"
#include "vl/app/member_menu.hpp"

namespace vl::app {
namespace {

namespace cmd = engine::cmd;
namespace cd = channel_dialogs;
using test::AppFixture;

TEST(ChannelDialogs, TitlesButtonsAndWarning) {
  // A dialog without an old kind is a create dialog; the edit dialog below carries the old kind
  // and the channel's id. The title, the button label and the warning all follow from that
  // difference.
  ChannelDialog create;
  EXPECT_EQ(cd::title(create), "Neuen Channel erstellen");
  EXPECT_EQ(cd::confirm_label(create), "Erstellen");
  EXPECT_FALSE(cd::confirm_enabled(create));
  create.name = "   ";
  EXPECT_FALSE(cd::confirm_enabled(create));
  create.kind = ChannelKind::Threaded;
  EXPECT_FALSE(cd::kind_warning_shown(create));  // creating never warns

  ChannelDialog edit{.name = "a",
                     .old_kind = ChannelKind::Threaded,
                     .channel_id = 3,
                     .kind = ChannelKind::Threaded};
  EXPECT_EQ(cd::title(edit), "Channel bearbeiten");
  EXPECT_EQ(cd::confirm_label(edit), "Speichern");
  EXPECT_TRUE(cd::confirm_enabled(edit));
  EXPECT_FALSE(cd::kind_warning_shown(edit));
  // The warning compares the chosen kind with the old one each time it is asked, so switching back
  // to the old kind takes it away again.
  edit.kind = ChannelKind::Voice;
  EXPECT_TRUE(cd::kind_warning_shown(edit));
  edit.kind = ChannelKind::Threaded;
  EXPECT_FALSE(cd::kind_warning_shown(edit));
}

TEST(ChannelDialogs, Outcomes) {
  struct Case {
    const char* what;
    ChannelDialog dialog;
    cd::DialogAction action;
    std::vector<EngineCommand> sent;
    bool open_after;
  };
  const ChannelDialog create{.name = " neu ", .kind = ChannelKind::Threaded};
  const ChannelDialog edit{
      .name = "x", .old_kind = ChannelKind::Voice, .channel_id = 4, .kind = ChannelKind::Threaded};
  // The name is trimmed on its way into the command, so " neu " is sent as "neu". Submitting a
  // blank name sends nothing and leaves the dialog open, the same outcome as no action at all.
  const std::vector<Case> cases = {
      {"none", create, cd::DialogAction::None, {}, true},
      {"cancel", create, cd::DialogAction::Cancel, {}, false},
      {"create",
       create,
       cd::DialogAction::Submit,
       {cmd::CreateChannel{"neu", ChannelKind::Threaded}},
       false},
      {"edit",
       edit,
       cd::DialogAction::Submit,
       {cmd::EditChannel{4, "x", ChannelKind::Threaded}},
       false},
      {"blank name", ChannelDialog{.name = " "}, cd::DialogAction::Submit, {}, true},
  };
  for (const auto& c : cases) {
    AppFixture f;  // not connected: the command goes out all the same
    f.app.channel_dialog = c.dialog;
    cd::apply_dialog(f.app, c.action);
    EXPECT_EQ(f.commands(), c.sent) << c.what;
    EXPECT_EQ(f.app.channel_dialog.has_value(), c.open_after) << c.what;
  }
}

TEST(ChannelDialogs, DeletePrompt) {
  AppFixture f;
  f.app.delete_prompt = DeleteChannelPrompt{"alt", 6};
  EXPECT_EQ(cd::delete_text(*f.app.delete_prompt),
            "'alt' wird vom Server entfernt. Alle Voice-Member werden gekickt; Chat-Nachrichten "
            "bleiben in der Datenbank, sind aber für Nutzer nicht mehr sichtbar.");
  cd::apply_prompt(f.app, cd::PromptAction::None);
  EXPECT_TRUE(f.app.delete_prompt);
  cd::apply_prompt(f.app, cd::PromptAction::Cancel);
  EXPECT_FALSE(f.app.delete_prompt);
  // Cancelling cleared the prompt, so it has to be set again. The single DeleteChannel expected at
  // the end also shows that None and Cancel queued nothing.
  f.app.delete_prompt = DeleteChannelPrompt{"alt", 6};
  cd::apply_prompt(f.app, cd::PromptAction::Confirm);
  EXPECT_FALSE(f.app.delete_prompt);
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::DeleteChannel{6}}));
}

TEST(MemberMenu, VolumeSnapsAndMuteToggles) {
  AppFixture f;
  auto m = member_menu::menu(f.app, 5);
  EXPECT_EQ(m.volume, 1.0f);
  EXPECT_FALSE(m.muted);
  EXPECT_FALSE(m.admin);
  // Volumes lie on a grid of 0.05 from 0 to 2. 1.26 / 0.05 = 25.2 and 1.24 / 0.05 = 24.8 both
  // round to step 25, so the second call queues no command. 7.0 is limited to step 40, and -1.0 to
  // step 0.
  member_menu::volume_changed(f.app, 5, 1.26f);  // snaps to 1.25
  member_menu::volume_changed(f.app, 5, 1.24f);  // the same grid value: nothing new
  member_menu::volume_changed(f.app, 5, 1.5f);
  member_menu::volume_changed(f.app, 5, 7.0f);  // clamped
  member_menu::volume_changed(f.app, 5, -1.0f);
  member_menu::mute_changed(f.app, 5, true);
  member_menu::mute_changed(f.app, 5, false);
  // Without a connection as admin the menu functions drop these clicks themselves; the list below
  // holds volume and mute commands only.
  member_menu::kick_clicked(f.app, 5);  // members cannot kick or ban
  member_menu::ban_clicked(f.app, 5);
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{
                              cmd::SetUserVolume{5, 25 * 0.05f}, cmd::SetUserVolume{5, 30 * 0.05f},
                              cmd::SetUserVolume{5, 40 * 0.05f}, cmd::SetUserVolume{5, 0.0f},
                              cmd::SetUserMuted{5, true}, cmd::SetUserMuted{5, false}}));
  EXPECT_EQ(f.app.user_volume.at(5), 0.0f);
  f.feed(engine::ev::Disconnected{});  // the maps outlive a disconnect
  // The chosen volume survives the disconnect, but not the next Connected, which empties both maps
  // because user ids are given anew.
  EXPECT_EQ(member_menu::menu(f.app, 5).volume, 0.0f);
}

TEST(MemberMenu, AdminKicksAndBans) {
  AppFixture f;
  f.connect(1, {}, true);
  EXPECT_TRUE(member_menu::menu(f.app, 5).admin);
  member_menu::kick_clicked(f.app, 5);
  member_menu::ban_clicked(f.app, 6);
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::Kick{5}, cmd::Ban{6}}));
}

}  // namespace
}  // namespace vl::app
