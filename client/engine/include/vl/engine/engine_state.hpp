#pragma once
// The engine's state record, shared by every engine function and the session. Only the engine
// thread touches EngineState; the capture path reads CaptureControl on that thread too, once per
// frame in the session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "vl/engine/commands.hpp"
#include "vl/engine/settings.hpp"
#include "vl/engine/world.hpp"
#include "vl/engine/x11_guard.hpp"
#include "vl/telemetry/client.hpp"

namespace vl::engine {

// One per engine run, outliving sessions. Every access is on the engine thread; the lock and the
// atomics keep it safe for a capture path on a thread of its own. `settings` is written under the
// write lock (at the start and by a change of the transmit keys, through set_transmit_settings)
// and read under the read lock by the transmit gate for every frame. The flags need no lock.
struct CaptureControl {
  explicit CaptureControl(bool muted_at_start) : muted(muted_at_start) {}

  mutable std::shared_mutex lock;
  TransmitSettings settings;                    // guarded by `lock`
  std::atomic<std::uint32_t> hangover_left{0};  // the transmit gate's hang-over countdown
  std::atomic<bool> ptt_pressed{false};         // written by PttPressed and drain_hotkey_events
  std::atomic<bool> muted;                      // written by update_presence (Dnd mutes)
};

// Replaces all three transmit values under the write lock; hangover_left is left alone.
void set_transmit_settings(CaptureControl& capture, const TransmitSettings& settings);
// A copy taken under the read lock.
TransmitSettings transmit_settings(const CaptureControl& capture);

// A key registered with the hotkey service. Releasing it unregisters the key (the result is
// ignored) and drops the service handle.
class HotkeyRegistration {
 public:
  HotkeyRegistration(std::shared_ptr<HotkeyService> service, HotKey key)
      : service_(std::move(service)), key_(key) {}
  HotkeyRegistration(HotkeyRegistration&& other) noexcept = default;
  HotkeyRegistration& operator=(HotkeyRegistration&& other) noexcept {
    if (this != &other) {
      release();
      service_ = std::move(other.service_);
      key_ = other.key_;
    }
    return *this;
  }
  ~HotkeyRegistration() { release(); }

  HotkeyService& service() const { return *service_; }
  const HotKey& key() const { return key_; }
  // Moves the registration to another key without registering or unregistering anything.
  void set_key(HotKey key) { key_ = key; }

 private:
  void release() {
    if (service_) (void)service_->unregister_key(key_);
    service_.reset();
  }
  std::shared_ptr<HotkeyService> service_;
  HotKey key_;
};

// Built once by run_engine; passed by reference to every engine function and to run_session.
// Fields marked "session" are written by the session while it runs (run_session, same thread).
struct EngineState {
  EventSender events;                            // never replaced
  CommandReceiver commands;                      // idle loop and session loop take from it
  std::optional<HotkeyRegistration> hotkey;      // hotkey flows only
  runtime::Receiver<X11ErrorReport> x11_errors;  // its sender is the process-wide X11 sink
  // The start's settings, whole; then ApplySettings's record (apply_settings in
  // engine_commands.cpp), except ptt_key, which rebind_hotkey writes, and global_hotkey_enabled,
  // which set_global_hotkey_enabled writes.
  EngineSettings settings;
  EngineClock::time_point last_activity;  // Activity, a new presence_manual, PttPressed true,
                                          // hotkey events, session handlers
  telemetry::TelemetryClient telemetry = telemetry::TelemetryClient::disabled();
  std::shared_ptr<CaptureControl> capture;         // shared with the capture path
  protocol::ClientToken client_token{};            // never replaced; a secret
  bool wayland = false;                            // never replaced
  bool echo = false;                               // SetEcho (idle and session)
  Presence presence_effective = Presence::Online;  // update_presence only

  EngineWorld world;  // everything outside the engine, time included (EngineHooks::world)

  // The world's clock, for the loops and the waits that read it; handlers take their time as a
  // parameter instead.
  EngineClock::time_point now() const { return world.clock(); }
  // Sends an event; dropped silently when the interface is gone.
  template <class E>
  void emit(E&& event) const {
    (void)events.send(EngineEvent{std::forward<E>(event)});
  }
};

}  // namespace vl::engine
