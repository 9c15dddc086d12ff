// The X11 global hotkey service: its own display connection and thread. The thread owns every
// Xlib call on that connection; register and unregister are handed to it and answered once the
// X server has seen them (XSync), so a refused grab has already reached the error guard when
// register_key returns.
#include "vl/engine/hotkey_service.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vl/engine/key_names.hpp"
#include "vl/engine/x11_guard.hpp"
#include "vl/engine/x11_lib.hpp"
#include "vl/runtime/channel.hpp"

namespace vl::engine {

namespace {

// NumLock (Mod2) and CapsLock (Lock) change the modifier state of a key press; a grab is exact,
// so each key is grabbed in all four combinations.
constexpr std::array<unsigned int, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

class X11HotkeyService final : public HotkeyService {
 public:
  X11HotkeyService(const x11::Api& api, void* display, int wake_fd)
      : api_(api), display_(display), wake_fd_(wake_fd) {
    auto [tx, rx] = runtime::make_channel<HotkeyEvent>();
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    root_ = api_.default_root_window(display_);
    int supported = 0;
    // A held key then gives repeated presses without releases; repeats are folded below.
    api_.xkb_set_detectable_auto_repeat(display_, True, &supported);
    thread_ = std::thread([this] { run(); });
  }

  ~X11HotkeyService() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    ::close(wake_fd_);
  }

  std::expected<void, std::string> register_key(HotKey key) override {
    return request(Request::Grab, key);
  }
  std::expected<void, std::string> unregister_key(HotKey key) override {
    return request(Request::Ungrab, key);
  }
  std::expected<HotkeyEvent, runtime::RecvError> try_next_event() override {
    return events_rx_.try_recv();
  }
  void attach(const runtime::Wakeup& wake) override { events_rx_.attach(wake); }

 private:
  struct Request {
    enum Kind { Grab, Ungrab } kind;
    HotKey key;
    std::promise<std::expected<void, std::string>> done;
  };
  struct Grabbed {
    HotKey key;
    bool down = false;
  };

  std::expected<void, std::string> request(Request::Kind kind, HotKey key) {
    if (key.code + 8 > 255) return std::unexpected(std::string("key code out of range"));
    std::future<std::expected<void, std::string>> result;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return stopped();
      requests_.push_back(Request{kind, key, {}});
      result = requests_.back().done.get_future();
    }
    wake();
    return result.get();
  }

  static std::expected<void, std::string> stopped() {
    return std::unexpected(std::string("hotkey service stopped"));
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  // Service thread from here on.
  void run() {
    for (;;) {
      std::deque<Request> work;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        work.swap(requests_);
        stop = stopping_;
      }
      // Grabs on a lost connection would only seem to succeed.
      const bool lost = x11_connection_lost().has_value();
      for (Request& r : work) r.done.set_value(lost ? stopped() : apply(r.kind, r.key));
      if (stop || lost) break;
      while (api_.pending(display_) > 0) {
        XEvent event;
        api_.next_event(display_, &event);
        on_event(event);
      }
      // A lost connection (ours or the window's) reads as nothing pending.
      if (x11_connection_lost()) break;
      std::array<pollfd, 2> fds{
          {{api_.connection_number(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        // The X server went away: Xlib meets it here, so the loss is reported like the window's.
        api_.pending(display_);
        break;
      }
    }
    finish();
  }

  // The thread's end, also when the X server went away by itself: later requests fail at once
  // instead of waiting for a thread that is gone.
  void finish() {
    std::deque<Request> orphans;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      orphans.swap(requests_);
    }
    for (Request& r : orphans) r.done.set_value(stopped());
    if (!x11_connection_lost()) {
      for (const Grabbed& g : grabbed_) ungrab(g.key);
      api_.sync(display_, False);
    }
    api_.close_display(display_);
    unguard_x11_display(display_);
  }

  std::expected<void, std::string> apply(Request::Kind kind, HotKey key) {
    if (kind == Request::Grab) {
      for (unsigned int lock : kLockVariants) {
        api_.grab_key(display_, x_keycode(key.code), key.modifiers | lock, root_, False,
                      GrabModeAsync, GrabModeAsync);
      }
      std::erase_if(grabbed_, [&](const Grabbed& g) { return g.key == key; });
      grabbed_.push_back({key, false});
    } else {
      ungrab(key);
      std::erase_if(grabbed_, [&](const Grabbed& g) { return g.key == key; });
    }
    // A refusal comes back as an X error during this round trip.
    api_.sync(display_, False);
    return {};
  }

  void ungrab(HotKey key) {
    for (unsigned int lock : kLockVariants) {
      api_.ungrab_key(display_, x_keycode(key.code), key.modifiers | lock, root_);
    }
  }

  void on_event(const XEvent& event) {
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const bool pressed = event.type == KeyPress;
    const auto code = static_cast<std::uint16_t>(event.xkey.keycode - 8);
    const unsigned int mods = event.xkey.state & ~(LockMask | Mod2Mask);
    for (Grabbed& g : grabbed_) {
      if (g.key.code != code || (g.key.modifiers & mods) != g.key.modifiers) continue;
      if (g.down == pressed) return;  // an auto-repeat press of a held key
      g.down = pressed;
      (void)events_tx_.send(HotkeyEvent{g.key.id(), pressed});
      return;
    }
  }

  const x11::Api& api_;
  void* const display_;
  const int wake_fd_;
  unsigned long root_ = 0;
  std::thread thread_;

  std::mutex mutex_;  // guards requests_ and stopping_ (any thread)
  std::deque<Request> requests_;
  bool stopping_ = false;

  std::vector<Grabbed> grabbed_;              // service thread only
  runtime::Sender<HotkeyEvent> events_tx_;    // service thread sends
  runtime::Receiver<HotkeyEvent> events_rx_;  // the engine takes
};

}  // namespace

std::expected<std::shared_ptr<HotkeyService>, std::string> create_x11_hotkey_service() {
  const x11::Api* api = x11::api();
  if (api == nullptr) return std::unexpected(std::string("libX11 is not available"));
  if (!api->has_hotkey_functions()) {
    return std::unexpected(std::string("libX11 lacks functions the hotkey needs"));
  }
  // A refused grab must become a report, never Xlib's default exit.
  install_x11_error_handler();
  void* display = api->open_display(nullptr);
  if (display == nullptr) return std::unexpected(std::string("cannot open display"));
  // Losing the X server then ends this thread instead of the process.
  guard_x11_display(display);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    api->close_display(display);
    unguard_x11_display(display);
    return std::unexpected(std::string("cannot create wake-up descriptor"));
  }
  return std::make_shared<X11HotkeyService>(*api, display, wake_fd);
}

}  // namespace vl::engine
