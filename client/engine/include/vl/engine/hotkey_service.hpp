#pragma once
// The global hotkey service: grabs keys system-wide and reports their presses and releases from
// its own thread through a queue. The engine uses it only through this interface (tests give it
// a fake); the X11 implementation keeps its own display connection and thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "vl/runtime/errors.hpp"
#include "vl/runtime/wakeup.hpp"

namespace vl::engine {

struct HotKey {
  std::uint32_t modifiers = 0;  // the engine registers keys without modifiers
  std::uint16_t code = 0;       // evdev code (see key_names.hpp)
  // The id the service reports in events for this key.
  std::uint32_t id() const { return (modifiers << 16) | code; }
  friend bool operator==(const HotKey&, const HotKey&) = default;
};

struct HotkeyEvent {
  std::uint32_t id = 0;
  bool pressed = false;  // false: released
  friend bool operator==(const HotkeyEvent&, const HotkeyEvent&) = default;
};

class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Grabs the key system-wide; fails with a text when the request cannot be made. A grab the
  // X server refuses arrives later as an X error report (the engine checks for it).
  virtual std::expected<void, std::string> register_key(HotKey key) = 0;
  virtual std::expected<void, std::string> unregister_key(HotKey key) = 0;
  // The next queued key event without waiting; Empty or Closed when there is none.
  virtual std::expected<HotkeyEvent, runtime::RecvError> try_next_event() = 0;
  // From now on `wake` is notified at each event queued (and when the service ends); one
  // already waiting notifies it at once. Attaching the same Wakeup again changes nothing.
  virtual void attach(const runtime::Wakeup& wake) = 0;
};

using HotkeyServiceFactory =
    std::function<std::expected<std::shared_ptr<HotkeyService>, std::string>()>;

// The X11 service: opens its own display ($DISPLAY) and thread. Fails with a text when libX11
// or a needed function is missing, or the display cannot be opened.
std::expected<std::shared_ptr<HotkeyService>, std::string> create_x11_hotkey_service();

}  // namespace vl::engine
