/*
 * Gives engine tests a hotkey service, a clock, device lists and a ready EngineState that they
 * control. The harness creates the channels, hands the engine's ends to the state and keeps the
 * others, so a test sends commands, runs a routine to its end and then drains the events. The
 * hotkey fake guards its queue and records with one mutex, as events may be pushed from another
 * thread. The state holds callbacks that point back into the harness, so the harness must stay at
 * its address while they are in use.
 */
#include "fakes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vl::engine::test {

std::expected<void, std::string> FakeHotkeyService::register_key(HotKey key) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal check, so a refused attempt shows in calls() but not in
    // grabbed().
    calls_.push_back(fmt::format("register {}", key.code));
    if (refuse) return std::unexpected(*refuse);
    grabbed_.push_back(key);
  }
  // Called after the lock is released, so the callback may use this service, for example push,
  // without deadlocking.
  if (on_register) on_register(key);
  return {};
}

std::expected<void, std::string> FakeHotkeyService::unregister_key(HotKey key) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("unregister {}", key.code));
  std::erase(grabbed_, key);
  return {};
}

std::expected<HotkeyEvent, runtime::RecvError> FakeHotkeyService::try_next_event() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::unexpected(runtime::RecvError::Empty);
  HotkeyEvent e = events_.front();
  events_.pop_front();
  ++events_taken;
  return e;
}

void FakeHotkeyService::attach(const runtime::Wakeup& wake) {
  std::lock_guard lock(mutex_);
  // Attaching the same wakeup twice keeps one entry, so a push notifies it once.
  if (std::none_of(attached_.begin(), attached_.end(),
                   [&](const runtime::Wakeup& w) { return w.state() == wake.state(); }))
    attached_.push_back(wake);
  // Covers events pushed before anyone attached, whose notification would otherwise be missed.
  if (!events_.empty()) wake.notify();
}

void FakeHotkeyService::push(HotkeyEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
  for (const auto& wake : attached_) wake.notify();
}

std::vector<std::string> FakeHotkeyService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<HotKey> FakeHotkeyService::grabbed() const {
  std::lock_guard lock(mutex_);
  return grabbed_;
}

StateHarness::StateHarness() {
  auto [ctx, crx] = runtime::make_channel<EngineCommand>();
  auto [etx, erx] = runtime::make_channel<EngineEvent>();
  auto [xtx, xrx] = runtime::make_bounded_channel<X11ErrorReport>(16);
  commands = std::move(ctx);
  events = std::move(erx);
  x11 = std::move(xtx);
  state.events = std::move(etx);
  state.commands = std::move(crx);
  state.x11_errors = std::move(xrx);
  state.settings.ptt_key = "Backslash";
  state.capture = std::make_shared<CaptureControl>(false);
  state.world.clock = clock.fn();
  // Starts at the fake clock's own time, so no idle time has passed until a test moves the clock.
  state.last_activity = clock.now;
  state.world.hotkey_service =
      [this]() -> std::expected<std::shared_ptr<HotkeyService>, std::string> {
    // Read on each call, so a test can set the error after constructing the harness.
    if (service_init_error) return std::unexpected(*service_init_error);
    return service;
  };
  state.world.list_devices = fake_lister();
}

void StateHarness::run(asio::awaitable<void> routine) {
  runtime::run_to_completion(loop, std::move(routine));
}

std::vector<EngineEvent> StateHarness::drain_events() {
  std::vector<EngineEvent> out;
  while (auto e = events.try_recv()) out.push_back(std::move(*e));
  return out;
}

std::vector<DeviceEntry> fake_inputs() {
  return {{"pulse", true, true, false}};
}
std::vector<DeviceEntry> fake_outputs() {
  return {{"pulse", true, true, true}, {"pipewire", false, true, true}};
}

DeviceLister fake_lister() {
  return [](audio::Direction dir) -> std::expected<std::vector<DeviceEntry>, audio::AudioError> {
    return dir == audio::Direction::Input ? fake_inputs() : fake_outputs();
  };
}

}  // namespace vl::engine::test
