#pragma once
// Fakes for driving the engine without X, ALSA or a network.

#include <asio/io_context.hpp>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vl/engine/engine.hpp"
#include "vl/engine/engine_state.hpp"

namespace vl::engine::test {

// ApplySettings with the engine's start settings and one change.
template <class Change>
EngineCommand settings_with(Change change) {
  EngineSettings s;
  change(s);
  return cmd::ApplySettings{std::move(s)};
}

// A value unlike `v` for each kind of value an engine key holds; a key of a new kind stops the
// build here until it has one. Texts become key names, so a push-to-talk key stays one.
template <class V>
V unlike(const V& v) {
  if constexpr (std::same_as<V, bool>) {
    return !v;
  } else if constexpr (std::same_as<V, std::uint64_t>) {
    return v + 1;
  } else if constexpr (std::same_as<V, float>) {
    return v + 0.01f;
  } else if constexpr (std::same_as<V, PttMode>) {
    return v == PttMode::AlwaysOn ? PttMode::PushToTalk : PttMode::AlwaysOn;
  } else if constexpr (std::same_as<V, std::string>) {
    return v == "F12" ? "F11" : "F12";
  } else if constexpr (std::same_as<V, std::optional<std::string>>) {
    return v ? std::nullopt : std::optional<std::string>("hw:9,0");
  } else {
    static_assert(std::same_as<V, Presence>, "no value unlike this kind yet");
    return v == Presence::Dnd ? Presence::Afk : Presence::Dnd;
  }
}

// Records what the engine asks of it; register_key fails while `refuse` holds a text.
class FakeHotkeyService : public HotkeyService {
 public:
  std::expected<void, std::string> register_key(HotKey key) override;
  std::expected<void, std::string> unregister_key(HotKey key) override;
  std::expected<HotkeyEvent, runtime::RecvError> try_next_event() override;
  void attach(const runtime::Wakeup& wake) override;

  // Any thread: queues the event and wakes whoever attached.
  void push(HotkeyEvent event);
  std::vector<std::string> calls() const;  // "register 43", "unregister 43"
  std::vector<HotKey> grabbed() const;

  std::optional<std::string> refuse;
  // Runs after a successful grab, as the X server would answer (e.g. sends an X error report).
  std::function<void(HotKey)> on_register;
  std::size_t events_taken = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<HotKey> grabbed_;
  std::deque<HotkeyEvent> events_;
  std::vector<runtime::Wakeup> attached_;
};

// A settable monotonic clock.
struct FakeClock {
  EngineClock::time_point now{std::chrono::hours(1000)};
  std::function<EngineClock::time_point()> fn() {
    return [this] { return now; };
  }
};

// An EngineState as run_engine builds it, with the fakes and the channels' other ends.
struct StateHarness {
  StateHarness();
  EngineState state;
  CommandSender commands;
  EventReceiver events;
  runtime::Sender<X11ErrorReport> x11;
  std::shared_ptr<FakeHotkeyService> service = std::make_shared<FakeHotkeyService>();
  std::optional<std::string> service_init_error;  // the factory fails with this
  FakeClock clock;
  asio::io_context loop;

  // Runs an engine routine on the loop to its end.
  template <class T>
  T run(asio::awaitable<T> routine);
  void run(asio::awaitable<void> routine);
  std::vector<EngineEvent> drain_events();
  std::size_t x11_pending() const { return state.x11_errors.size(); }
};

std::vector<DeviceEntry> fake_inputs();
std::vector<DeviceEntry> fake_outputs();
DeviceLister fake_lister();

}  // namespace vl::engine::test

#include "vl/runtime/run.hpp"

template <class T>
T vl::engine::test::StateHarness::run(asio::awaitable<T> routine) {
  return *runtime::run_to_completion(loop, std::move(routine));
}
