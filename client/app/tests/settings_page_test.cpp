/*
 * Drives the settings page's click and change functions on a ClientApp and checks three results:
 * the commands sent to the engine, the configs saved, and the labels, colours and options the page
 * would draw. A change goes into the app's settings, is sent as one complete ApplySettings and is
 * saved. The PTT key and the mic test differ: the page only asks, and the app's state follows when
 * the engine confirms. No window or engine runs; the fixture stands in for the engine.
 */
#include "vl/app/settings_page.hpp"

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace vl::app {
namespace {

namespace cmd = engine::cmd;
namespace sp = settings_page;
using protocol::Presence;
using test::AppFixture;

// The settings the engine gets: its start settings with the page's change.
template <class Change>
EngineCommand applied(Change change) {
  // Default settings equal what a fixture with the default config sends, so a case names only the
  // fields it changes while the comparison still covers the whole command. A field changed by
  // accident fails the test too.
  engine::EngineSettings s;
  change(s);
  return cmd::ApplySettings{std::move(s)};
}

TEST(SettingsPage, EveryChangeSendsAndSavesOnce) {
  using S = engine::EngineSettings;
  // act is run on a fresh app, sent lists the exact commands in order, and saved tells whether one
  // save or none must follow.
  struct Case {
    const char* what;
    std::function<void(ClientApp&)> act;
    std::vector<EngineCommand> sent;
    bool saved;
  };
  // Choosing the value already held (Online, VoiceActivation, no output device) neither sends nor
  // saves. A threshold of 0.5 is brought down to the slider's end, so 0.05 is what gets sent and
  // saved.
  const std::vector<Case> cases = {
      {"same presence", [](ClientApp& a) { sp::presence_clicked(a, Presence::Online); }, {}, false},
      {"other presence",
       [](ClientApp& a) { sp::presence_clicked(a, Presence::Dnd); },
       {applied([](S& s) { s.presence_manual = Presence::Dnd; })},
       true},
      {"afk slider",
       [](ClientApp& a) { sp::afk_changed(a, 310); },
       {applied([](S& s) { s.afk_idle_seconds = 310; })},
       true},
      {"same mode",
       [](ClientApp& a) { sp::ptt_mode_clicked(a, PttMode::VoiceActivation); },
       {},
       false},
      {"push-to-talk",
       [](ClientApp& a) { sp::ptt_mode_clicked(a, PttMode::PushToTalk); },
       {applied([](S& s) { s.ptt_mode = PttMode::PushToTalk; })},
       true},
      {"threshold",
       [](ClientApp& a) { sp::threshold_changed(a, 0.01f); },
       {applied([](S& s) { s.vad_threshold = 0.01f; })},
       true},
      {"threshold above the slider",
       [](ClientApp& a) { sp::threshold_changed(a, 0.5f); },
       {applied([](S& s) { s.vad_threshold = 0.05f; })},
       true},
      {"global hotkey",
       [](ClientApp& a) { sp::global_hotkey_changed(a, true); },
       {applied([](S& s) { s.global_hotkey_enabled = true; })},
       true},
      {"input device",
       [](ClientApp& a) { sp::device_clicked(a, sp::Direction::Input, "pulse"); },
       {applied([](S& s) { s.input_device = "pulse"; })},
       true},
      {"output device",
       [](ClientApp& a) { sp::device_clicked(a, sp::Direction::Output, "hw:1,0"); },
       {applied([](S& s) { s.output_device = "hw:1,0"; })},
       true},
      {"same device (auto)",
       [](ClientApp& a) { sp::device_clicked(a, sp::Direction::Output, {}); },
       {},
       false},
      {"rebind", [](ClientApp& a) { sp::rebind_clicked(a); }, {}, false},
      // The key is the engine's to confirm: asked for, not yet taken nor saved.
      {"default key",
       [](ClientApp& a) {
         // Both the bound key and the one last asked for are set, as after a successful bind to
         // F12. The click then has something to change, and the command carries the default key
         // again.
         a.settings.ptt_key = a.ptt_key_asked = "F12";
         sp::default_key_clicked(a);
       },
       {applied([](S&) {})},
       false},
      // A later change asks for the key last asked for, not the old one again.
      {"key asked, then the afk slider",
       [](ClientApp& a) {
         // Asking sends the first command without a save. The slider sends the second and makes
         // the only save, in which the key is still the old one although both commands carry F12.
         ask_ptt_key(a, "F12");
         sp::afk_changed(a, 600);
       },
       {applied([](S& s) { s.ptt_key = "F12"; }), applied([](S& s) {
          s.ptt_key = "F12";
          s.afk_idle_seconds = 600;
        })},
       true},
      {"refresh", [](ClientApp& a) { sp::refresh_clicked(a); }, {cmd::RefreshDevices{}}, false},
      {"mic test offline", [](ClientApp& a) { sp::mic_test_clicked(a); }, {}, false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case: the commands sent on creation are already taken out, so what is
    // read below comes from act alone.
    AppFixture f;
    c.act(f.app);
    EXPECT_EQ(f.commands(), c.sent) << c.what;
    EXPECT_EQ(f.saved.size(), c.saved ? 1u : 0u) << c.what;
    if (c.saved) {
      EXPECT_EQ(f.saved[0], f.app.settings) << c.what;
      EXPECT_EQ(f.saved[0].ptt_key, "Backslash") << c.what;  // until the engine binds another
    }
  }
}

// A threshold set while another mode hides it is kept, and it goes to the engine together with the
// mode once voice activation is chosen.
TEST(SettingsPage, ChoosingVoiceActivationSendsTheThreshold) {
  AppFixture f;
  f.app.settings.ptt_mode = PttMode::AlwaysOn;
  f.app.settings.vad_threshold = 0.02f;
  EXPECT_FALSE(sp::threshold_shown(f.app));
  EXPECT_FALSE(sp::level_bar(f.app).marker);
  sp::ptt_mode_clicked(f.app, PttMode::VoiceActivation);
  EXPECT_TRUE(sp::threshold_shown(f.app));
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{applied([](engine::EngineSettings& s) {
              s.ptt_mode = PttMode::VoiceActivation;
              s.vad_threshold = 0.02f;
            })}));
  f.app.mic_level = 0.1f;
  EXPECT_EQ(sp::threshold_hint(f.app),
            "current mic level ≈ 0.100   (set threshold below your speaking peak)");
}

TEST(SettingsPage, AfkOutsideTheRangeStaysUntilTheSliderMoves) {
  engine::ClientConfig config;
  // Below the slider's range. Loading leaves the 0 as it is, so opening the page does not change a
  // value written by hand; the first slider change is held to the range, and 5 becomes 60.
  config.afk_idle_seconds = 0;
  AppFixture f(config);
  EXPECT_EQ(f.app.settings.afk_idle_seconds, 0u);
  sp::afk_changed(f.app, 5);
  EXPECT_EQ(f.app.settings.afk_idle_seconds, 60u);
}

TEST(SettingsPage, MicTest) {
  AppFixture f;
  auto t = sp::mic_test(f.app);
  EXPECT_EQ(t.label, "🎙 start mic test");
  EXPECT_EQ(t.colour, (Rgb{144, 238, 144}));
  EXPECT_FALSE(t.enabled);
  EXPECT_EQ(t.hint, "(connect + join a channel first)");
  f.app.connected = true;
  EXPECT_FALSE(sp::mic_test(f.app).enabled);  // in no voice channel
  // Channel id 0 is a real channel. A test for a non-zero id in place of a present one would leave
  // the button disabled here.
  f.app.voice_channel = 0;
  t = sp::mic_test(f.app);
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(
      t.hint,
      "Routes your voice through the server and back to you so you can verify the full path.");
  // The click only sends the request. The test sets echo_on by hand below to stand for the
  // engine's answer, and the label and colour follow that flag.
  sp::mic_test_clicked(f.app);
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::SetEcho{true}}));
  EXPECT_FALSE(f.app.echo_on);  // until EchoState
  f.app.echo_on = true;
  t = sp::mic_test(f.app);
  EXPECT_EQ(t.label, "🎙 test ON — stop");
  EXPECT_EQ(t.colour, (Rgb{255, 200, 80}));
  // The mic test is a passing state and not a setting, so starting it saves nothing.
  EXPECT_TRUE(f.saved.empty());
}

TEST(SettingsPage, LevelBar) {
  struct Case {
    float level;
    float fill;
    Rgb colour;
  };
  // The bar is full at 0.2: a level of 0.1 fills 0.1 / 0.2 = 0.5, and 0.3 would give 1.5 but is
  // held at 1.0. With the threshold at 0.05, 0.04 has the quiet colour, 0.1 is green and 0.15 is
  // already red.
  const Case cases[] = {
      {0.1f, 0.5f, {79, 181, 110}},   {0.15f, 0.75f, {229, 107, 107}},
      {0.04f, 0.2f, {112, 136, 160}}, {0.3f, 1.0f, {229, 107, 107}},
      {0.0f, 0.0f, {112, 136, 160}},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.app.mic_level = c.level;
    f.app.settings.vad_threshold = 0.05f;
    const auto bar = sp::level_bar(f.app);
    EXPECT_FLOAT_EQ(bar.fill, c.fill) << c.level;
    EXPECT_EQ(bar.fill_colour, c.colour) << c.level;
    // The threshold on the bar's scale, 0.05 / 0.2. The marker exists because the default mode is
    // voice activation; in AlwaysOn it is empty and must not be dereferenced.
    EXPECT_FLOAT_EQ(*bar.marker, 0.25f);
  }
}

TEST(SettingsPage, KeyRows) {
  AppFixture f;
  EXPECT_EQ(sp::key_label(f.app).text, "Backslash");
  EXPECT_FALSE(sp::hotkey_warning(f.app));
  sp::rebind_clicked(f.app);
  EXPECT_EQ(sp::key_label(f.app).text, "[press any key…]");
  EXPECT_TRUE(sp::key_label(f.app).capturing);
  sp::back_clicked(f.app);  // closing the page does not end capture
  EXPECT_TRUE(f.app.capturing_key);
  sp::cancel_capture_clicked(f.app);
  EXPECT_FALSE(f.app.capturing_key);
  f.app.hotkey_notice = "Wayland";
  EXPECT_EQ(sp::hotkey_warning(f.app), "⚠ PTT nur in Fenster (Wayland)");
  // Starting and cancelling capture are local to the page; nothing reaches the engine.
  EXPECT_TRUE(f.commands().empty());
}

TEST(SettingsPage, DevicePicker) {
  AppFixture f;
  // With an empty device list the automatic choice is still offered and selected; no_devices is a
  // separate flag for the hint.
  auto p = sp::device_picker(f.app, sp::Direction::Input);
  ASSERT_EQ(p.options.size(), 1u);
  EXPECT_EQ(p.options[0].label, "auto");
  EXPECT_TRUE(p.options[0].selected);
  EXPECT_TRUE(p.no_devices);

  // While the choice is automatic, the device in use is named in its label, so the user sees what
  // "auto" stands for. Once a device is chosen below, the label is plain "auto" again.
  f.app.input_in_use = "pulse";
  f.app.input_devices = {{.name = "pulse", .is_default = true}, {.name = "jack"}};
  p = sp::device_picker(f.app, sp::Direction::Input);
  ASSERT_EQ(p.options.size(), 3u);
  EXPECT_EQ(p.options[0].label, "auto (pulse)");
  EXPECT_EQ(p.options[1].label, "● pulse  (system default)");
  EXPECT_EQ(p.options[1].choice, "pulse");
  EXPECT_EQ(p.options[2].label, "jack");
  EXPECT_FALSE(p.no_devices);

  sp::device_clicked(f.app, sp::Direction::Input, p.options[1].choice);
  p = sp::device_picker(f.app, sp::Direction::Input);
  EXPECT_EQ(p.options[0].label, "auto");
  EXPECT_FALSE(p.options[0].selected);
  EXPECT_TRUE(p.options[1].selected);
  sp::device_clicked(f.app, sp::Direction::Input, std::nullopt);
  // Both clicks are read together, in order. Going back to automatic clears input_device, so the
  // second command equals the start settings.
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{
                              applied([](engine::EngineSettings& s) { s.input_device = "pulse"; }),
                              applied([](engine::EngineSettings&) {})}));
  ASSERT_EQ(f.saved.size(), 2u);
  EXPECT_EQ(f.saved[0].input_device, "pulse");
  EXPECT_FALSE(f.saved[1].input_device);

  f.app.settings.output_device =
      "gone";  // not listed: nothing selected, the automatic choice included
  f.app.output_devices = {{.name = "jack"}};
  p = sp::device_picker(f.app, sp::Direction::Output);
  for (const auto& o : p.options) EXPECT_FALSE(o.selected);
  // A listed device can replace one that is gone. Only this click's command is returned, as the
  // earlier call emptied the queue.
  sp::device_clicked(f.app, sp::Direction::Output, "jack");
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{applied(
                              [](engine::EngineSettings& s) { s.output_device = "jack"; })}));
}

}  // namespace
}  // namespace vl::app
