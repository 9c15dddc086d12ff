/*
 * Turns SIGTERM and SIGINT into a flag and, while a ShutdownWaker runs, into a call of its wake
 * function on an ordinary thread. The handler stores the flag and writes one byte to a pipe, since
 * few calls are allowed inside a signal handler; the waker's thread blocks on the other end.
 */
#include "vl/engine/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vl::engine {

std::atomic<bool> shutdown_requested{false};

namespace {
std::atomic<int> shutdown_wake_fd{-1};
}  // namespace

void on_shutdown_signal(int) {
  shutdown_requested.store(true, std::memory_order_relaxed);
  if (const int fd = shutdown_wake_fd.load(std::memory_order_relaxed); fd >= 0) {
    const int saved = errno;  // the interrupted code may be about to read it
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
    errno = saved;
  }
}

void install_shutdown_handlers() {
  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void set_shutdown_wake_fd(int fd) {
  shutdown_wake_fd.store(fd, std::memory_order_relaxed);
}

ShutdownWaker::ShutdownWaker(std::function<void()> wake) : wake_(std::move(wake)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  (void)::fcntl(read_fd_, F_SETFL, 0);  // the reader blocks; the handler never may
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return;
  }
  // Published last, so the handler learns of this pipe only once its reader thread exists. If the
  // pipe or the thread can't be made, a signal still sets the flag.
  set_shutdown_wake_fd(write_fd_);
}

ShutdownWaker::~ShutdownWaker() {
  set_shutdown_wake_fd(-1);
  if (!thread_.joinable()) return;
  // Set before the byte is sent, so the read which that byte ends finds the flag and returns
  // without calling wake_.
  stop_.store(true);
  const char byte = 0;
  (void)!::write(write_fd_, &byte, 1);
  thread_.join();
}

void ShutdownWaker::run() {
  char bytes[16];
  for (;;) {
    const ssize_t n = ::read(read_fd_, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    // One read takes up to 16 queued bytes, so a burst of signals may lead to a single wake_.
    if (n <= 0 || stop_.load()) return;
    wake_();
  }
}

}  // namespace vl::engine
