#pragma once
// SIGTERM and SIGINT while the single-instance lock is held: they no longer end the process at
// once, they ask for the orderly shutdown. The window reads the flag once per frame; a waker
// makes an idle window, which may wait a second for its next frame, see it at once.

#include <atomic>
#include <functional>
#include <thread>

namespace vl::engine {

// Set by SIGTERM and SIGINT while the lock is held, never cleared; the interface reads it once
// per frame and closes the window. Relaxed loads and stores suffice.
extern std::atomic<bool> shutdown_requested;
static_assert(std::atomic<bool>::is_always_lock_free);

// The SIGTERM and SIGINT handler: stores true into shutdown_requested and, when a wake
// descriptor is set, writes one byte to it (both safe in a signal handler).
void on_shutdown_signal(int signal);
// Installs on_shutdown_signal for SIGTERM and SIGINT for the life of the process; system calls
// they interrupt are restarted.
void install_shutdown_handlers();
// The write end of a non-blocking pipe the handler also writes to, so a thread blocked on the
// read end learns of the signal at once; -1 for none. The descriptor must stay open for as
// long as it is set.
void set_shutdown_wake_fd(int fd);

// Calls `wake` on a thread of its own each time the handler runs (what the handler itself may
// not call). Without a pipe or a thread it does nothing: the frames still see the flag, only
// later. The pipe stays open until the process ends, since a handler may still write to it.
class ShutdownWaker {
 public:
  explicit ShutdownWaker(std::function<void()> wake);
  ~ShutdownWaker();
  ShutdownWaker(const ShutdownWaker&) = delete;
  ShutdownWaker& operator=(const ShutdownWaker&) = delete;

 private:
  void run();

  std::function<void()> wake_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<bool> stop_{false};  // set by the destructor, read by the thread
  std::thread thread_;
};

}  // namespace vl::engine
