/*
 * Registers the push-to-talk key as a global hotkey, rebinds it, switches it on and off, and turns
 * its events into the pressed flag of the capture. X11 reports a refused grab only later, so after
 * registering, the code waits briefly, looks for such a report in state.x11_errors and drops the
 * registration if there is one. state.hotkey holds the current registration and is empty when
 * there is none. With the switch off or under Wayland no key is registered, though starting and
 * rebinding still announce the key.
 */
#include "vl/engine/hotkey.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vl/engine/key_names.hpp"
#include "vl/runtime/log.hpp"

namespace vl::engine {

namespace {

constexpr std::string_view kTarget = "voice_lumna::engine";
constexpr std::uint8_t kXGrabKey = 33;

// Called before a new registration, so an old refusal is not charged to the new key.
void discard_x11_reports(EngineState& state) {
  while (state.x11_errors.try_recv()) {
  }
}

// Waits for late refusals, then takes every waiting report; the first refusal is kept.
asio::awaitable<std::optional<X11ErrorReport>> check_grab_refusal(EngineState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kGrabRefusalWait);
  std::error_code ec;
  // A failed wait lands in ec instead of being thrown, so the reports are still read.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::optional<X11ErrorReport> refusal;
  while (auto report = state.x11_errors.try_recv()) {
    // The loop runs on after a hit, to leave no report behind for the next key.
    if (!refusal && counts_as_grab_refusal(*report)) refusal = std::move(*report);
  }
  co_return refusal;
}

void notice(EngineState& state, std::string text) {
  state.emit(ev::HotkeyNotice{std::move(text)});
}

void unavailable(EngineState& state, const std::string& key, std::string detail) {
  state.emit(ev::HotkeyUnavailable{key, std::move(detail)});
}

}  // namespace

bool counts_as_grab_refusal(const X11ErrorReport& report) {
  return report.request_code == kXGrabKey;
}

// Returns the registration without putting it in the state; that is the caller's part. The start
// of the error text tells which step failed: opening the service, parsing the name or registering.
std::expected<HotkeyRegistration, std::string> register_hotkey(EngineState& state,
                                                               std::string_view key) {
  auto service = state.world.hotkey_service();
  if (!service) return std::unexpected(fmt::format("manager init: {}", service.error()));
  auto code = parse_key_name(key);
  if (!code) return std::unexpected(fmt::format("unknown key code '{}': {}", key, code.error()));
  const HotKey hotkey{0, *code};
  if (auto r = (*service)->register_key(hotkey); !r) {
    return std::unexpected(fmt::format("register: {}", r.error()));
  }
  log::write(log::Level::Info, kTarget, "global hotkey registered", {log::kv("key", key)});
  return HotkeyRegistration(std::move(*service), hotkey);
}

asio::awaitable<void> start_hotkey(EngineState& state) {
  const std::string key = state.settings.ptt_key;
  if (!state.settings.global_hotkey_enabled || state.wayland) {
    notice(state,
           std::string(state.settings.global_hotkey_enabled ? kWaylandNotice : kHotkeyOffNotice));
    state.emit(ev::PttKeyBound{key});
    co_return;
  }
  discard_x11_reports(state);
  auto registration = register_hotkey(state, key);
  if (!registration) {
    log::write(log::Level::Warn, kTarget, "global hotkey registration failed",
               {log::kv("key", key), log::kv("err", registration.error())});
    unavailable(state, key, registration.error());
    notice(state, std::string(kRegistrationFailedNotice));
    co_return;
  }
  // Stored before the wait, so the registration is held while late refusals are awaited;
  // PttKeyBound follows only after the check.
  state.hotkey = std::move(*registration);
  if (auto refusal = co_await check_grab_refusal(state)) {
    log::write(log::Level::Warn, kTarget, "global hotkey async-rejected",
               {log::kv("key", key), log::kv("report.text", refusal->text)});
    unavailable(state, key,
                fmt::format("Taste wird vom System belegt ({}) — globaler Hotkey nicht aktiv",
                            refusal->text));
    notice(state, fmt::format("Taste belegt: {}", refusal->text));
    state.hotkey.reset();
    co_return;
  }
  state.emit(ev::PttKeyBound{key});
}

asio::awaitable<void> rebind_hotkey(EngineState& state, std::string key) {
  // Stored first, so the choice holds even when registration fails below.
  state.settings.ptt_key = key;
  if (!state.settings.global_hotkey_enabled || state.wayland) {
    state.hotkey.reset();
    state.emit(ev::PttKeyBound{key});
    co_return;
  }
  discard_x11_reports(state);
  if (!state.hotkey) {
    auto registration = register_hotkey(state, key);
    if (!registration) {
      unavailable(state, key, registration.error());
      co_return;
    }
    state.hotkey = std::move(*registration);
  } else {
    auto code = parse_key_name(key);
    if (!code) {
      // The previous key stays registered and keeps working.
      unavailable(state, key, fmt::format("unknown key code '{}': {}", key, code.error()));
      co_return;
    }
    HotkeyService& service = state.hotkey->service();
    (void)service.unregister_key(state.hotkey->key());
    const HotKey hotkey{0, *code};
    if (auto r = service.register_key(hotkey); !r) {
      // The registration keeps the handle and the old key, which is no longer grabbed.
      unavailable(state, key, fmt::format("register: {}", r.error()));
      co_return;
    }
    // Changed only after success, as drain_hotkey_events matches events by the id of this key.
    state.hotkey->set_key(hotkey);
    log::write(log::Level::Info, kTarget, "global hotkey rebound", {log::kv("key", key)});
  }
  // Sent before the check, unlike in start_hotkey; on a late refusal HotkeyUnavailable follows it.
  state.emit(ev::PttKeyBound{key});
  if (auto refusal = co_await check_grab_refusal(state)) {
    log::write(log::Level::Warn, kTarget, "global hotkey async-rejected",
               {log::kv("key", key), log::kv("report.text", refusal->text)});
    // With the registration gone, the next rebind starts over through register_hotkey.
    state.hotkey.reset();
    unavailable(state, key,
                fmt::format("Taste wird vom System belegt ({}) — globaler Hotkey nicht aktiv. PTT "
                            "funktioniert weiter, solange das Fenster fokussiert ist.",
                            refusal->text));
    notice(state, fmt::format("Taste belegt: {}", refusal->text));
  }
}

// Compares with the stored switch, so callers must not store the new value first. The switch is
// then set before rebind_hotkey runs, which reads it to decide whether to register.
asio::awaitable<void> set_global_hotkey_enabled(EngineState& state, bool on) {
  if (on == state.settings.global_hotkey_enabled) co_return;
  state.settings.global_hotkey_enabled = on;
  if (on) {
    co_await rebind_hotkey(state, state.settings.ptt_key);
  } else {
    state.hotkey.reset();
    notice(state, std::string(kHotkeyOffNotice));
  }
}

// Empties the queue and keeps the last state: a press followed by a release leaves false. Events
// with another id, such as those of a key just replaced, are skipped. A release counts as activity
// here too, unlike in handle_own_state_command.
void drain_hotkey_events(EngineState& state, EngineClock::time_point now) {
  if (!state.hotkey) return;
  const std::uint32_t id = state.hotkey->key().id();
  bool taken = false;
  while (auto event = state.hotkey->service().try_next_event()) {
    if (event->id != id) continue;
    state.capture->ptt_pressed = event->pressed;
    taken = true;
  }
  if (taken) state.last_activity = now;
}

}  // namespace vl::engine
