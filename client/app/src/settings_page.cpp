/*
 * Holds the logic behind the settings page. One group of functions derives what the page shows
 * from ClientApp without changing it; the other handles clicks, mostly by writing app.settings and
 * calling apply_settings. Choices that equal the current value return early, while the two sliders
 * clamp and apply on each call. The mic test and the device refresh touch no settings and go to
 * the engine as commands.
 */
#include "vl/app/settings_page.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vl::app::settings_page {
namespace {

// The mic level and the threshold are both divided by this, so the bar and its marker can be
// compared directly. A level of 0.1 fills half the bar.
constexpr float kLevelFullScale = 0.2f;

}  // namespace

void back_clicked(ClientApp& app) {
  app.settings_open = false;
}

void presence_clicked(ClientApp& app, Presence presence) {
  if (app.settings.presence_manual == presence) return;
  app.settings.presence_manual = presence;
  apply_settings(app);
}

void afk_changed(ClientApp& app, std::uint64_t seconds) {
  seconds = kAfkSlider.clamp(seconds);
  app.settings.afk_idle_seconds = seconds;
  apply_settings(app);
}

MicTest mic_test(const ClientApp& app) {
  MicTest t;
  // Label and colour follow echo_on alone, so a running test still reads as ON when the button is
  // disabled.
  t.label = app.echo_on ? "🎙 test ON — stop" : "🎙 start mic test";
  t.colour = app.echo_on ? Rgb{255, 200, 80} : Rgb{144, 238, 144};
  t.enabled = app.connected && app.voice_channel.has_value();
  t.hint =
      t.enabled
          ? "Routes your voice through the server and back to you so you can verify the full path."
          : "(connect + join a channel first)";
  return t;
}

void mic_test_clicked(ClientApp& app) {
  // Asks mic_test() so that the click obeys the same condition as the button. echo_on is only read
  // here; the command carries the opposite value.
  if (mic_test(app).enabled) app.send(engine::cmd::SetEcho{!app.echo_on});
}

void ptt_mode_clicked(ClientApp& app, PttMode mode) {
  if (app.settings.ptt_mode == mode) return;
  app.settings.ptt_mode = mode;
  apply_settings(app);
}

bool threshold_shown(const ClientApp& app) {
  // The threshold has a meaning in voice activation only; level_bar() draws its marker under the
  // same condition.
  return app.settings.ptt_mode == PttMode::VoiceActivation;
}

void threshold_changed(ClientApp& app, float threshold) {
  app.settings.vad_threshold = kThresholdSlider.clamp(threshold);
  apply_settings(app);
}

std::string threshold_hint(const ClientApp& app) {
  return fmt::format("current mic level ≈ {:.3f}   (set threshold below your speaking peak)",
                     app.mic_level);
}

LevelBar level_bar(const ClientApp& app) {
  LevelBar bar;
  // Levels beyond full scale stop at 1. A level of 0.1 gives 0.5 and the middle colour, 0.15 gives
  // about 0.75 and the loud one.
  bar.fill = std::clamp(app.mic_level / kLevelFullScale, 0.0f, 1.0f);
  bar.fill_colour = bar.fill > 0.7f    ? Rgb{229, 107, 107}
                    : bar.fill > 0.25f ? Rgb{79, 181, 110}
                                       : Rgb{112, 136, 160};
  if (app.settings.ptt_mode == PttMode::VoiceActivation) {
    bar.marker = std::clamp(app.settings.vad_threshold / kLevelFullScale, 0.0f, 1.0f);
  }
  return bar;
}

KeyLabel key_label(const ClientApp& app) {
  // While a key is being captured the prompt hides the stored key, which stays unchanged in the
  // settings.
  if (app.capturing_key) return {kCapturingLabel, true};
  return {app.settings.ptt_key, false};
}

std::optional<std::string> hotkey_warning(const ClientApp& app) {
  if (!app.hotkey_notice) return std::nullopt;
  return fmt::format("⚠ PTT nur in Fenster ({})", *app.hotkey_notice);
}

void rebind_clicked(ClientApp& app) {
  app.capturing_key = true;
  // A key held now is being rebound: it counts as released (the engine does the same).
  app.ptt_down = false;
}
void cancel_capture_clicked(ClientApp& app) {
  app.capturing_key = false;
}

void default_key_clicked(ClientApp& app) {
  // Takes the ask_ptt_key() path and does not write ptt_key directly.
  ask_ptt_key(app, std::string(kDefaultKey));
}

void global_hotkey_changed(ClientApp& app, bool enabled) {
  if (app.settings.global_hotkey_enabled == enabled) return;
  app.settings.global_hotkey_enabled = enabled;
  apply_settings(app);
}

void refresh_clicked(ClientApp& app) {
  app.send(engine::cmd::RefreshDevices{});
}

DevicePicker device_picker(const ClientApp& app, Direction dir) {
  const bool input = dir == Direction::Input;
  // An empty optional in the settings stands for automatic choice.
  const auto& chosen = input ? app.settings.input_device : app.settings.output_device;
  const auto& in_use = input ? app.input_in_use : app.output_in_use;
  const auto& devices = input ? app.input_devices : app.output_devices;
  DevicePicker picker;
  // The automatic option comes first and exists even without devices. It names the device in use
  // only while it is itself selected.
  picker.options.push_back(
      {.label = !chosen && in_use ? fmt::format("auto ({})", *in_use) : std::string("auto"),
       .selected = !chosen,
       .choice = std::nullopt});
  picker.no_devices = devices.empty();
  for (const auto& d : devices) {
    // Devices are matched by plain name, and the default mark is in the label only. If the chosen
    // device is absent from the list, no option is selected.
    picker.options.push_back(
        {.label = d.is_default ? fmt::format("● {}  (system default)", d.name) : d.name,
         .selected = chosen == d.name,
         .choice = d.name});
  }
  return picker;
}

void device_clicked(ClientApp& app, Direction dir, const std::optional<std::string>& choice) {
  const bool input = dir == Direction::Input;
  auto& chosen = input ? app.settings.input_device : app.settings.output_device;
  // An empty choice is the automatic option, so picking it twice applies nothing the second time.
  if (chosen == choice) return;
  chosen = choice;
  apply_settings(app);
}

}  // namespace vl::app::settings_page
