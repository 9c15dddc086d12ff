// The server under attack as a child process: started with its flags, its "ready" line read,
// its output drained (a full pipe would stall its logging), its memory read from /proc, and
// stopped with SIGTERM.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "args.hpp"
#include "stress.hpp"

namespace vl::stress {

std::optional<udp::endpoint> parse_endpoint(std::string_view text) {
  auto endpoint = tools::parse_endpoint(text);
  if (!endpoint || endpoint->port() == 0) return std::nullopt;
  return endpoint;
}

namespace {

// The control address of a "ready control=ADDR voice=ADDR" line.
std::optional<udp::endpoint> ready_control(const std::string& line) {
  constexpr std::string_view kReady = "ready control=";
  if (line.rfind(kReady, 0) != 0) return std::nullopt;
  const auto rest = std::string_view(line).substr(kReady.size());
  return parse_endpoint(rest.substr(0, rest.find(' ')));
}

}  // namespace

// Reads the child's output line by line until it closes; the ready line is handed over once.
struct ServerChild::Drain {
  std::mutex mutex;  // guards control and done; the drain thread writes, start() reads
  std::condition_variable cv;
  std::optional<udp::endpoint> control;
  bool done = false;
  std::thread thread;

  void run(int fd, const std::string& log_path) {
    std::ofstream log;
    if (!log_path.empty()) log.open(log_path, std::ios::app);
    std::string pending;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (log.is_open()) log.write(buf, n);
      bool have_control = false;
      {
        std::lock_guard lock(mutex);
        have_control = control.has_value();
      }
      if (have_control) continue;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (auto c = ready_control(line)) {
          std::lock_guard lock(mutex);
          control = c;
          cv.notify_all();
          break;
        }
      }
    }
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
};

std::expected<std::unique_ptr<ServerChild>, std::string> ServerChild::start(
    const std::string& bin, const std::vector<std::string>& args, const std::string& log_path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A tool that crashes or is killed takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  auto child = std::unique_ptr<ServerChild>(new ServerChild());
  child->pid_ = pid;
  child->out_fd_ = out[0];
  child->drain_ = std::make_unique<Drain>();
  Drain* d = child->drain_.get();
  d->thread = std::thread([d, fd = out[0], log_path] { d->run(fd, log_path); });
  std::unique_lock lock(d->mutex);
  d->cv.wait_for(lock, std::chrono::seconds(10), [d] { return d->control || d->done; });
  if (!d->control) {
    lock.unlock();
    return std::unexpected(fmt::format("{} did not print its ready line", bin));
  }
  child->control_ = *d->control;
  return child;
}

StopResult ServerChild::stop(std::chrono::milliseconds bound) {
  StopResult r;
  if (pid_ <= 0) return r;
  const auto t0 = Clock::now();
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      r.exited = true;
      r.ms = ms_since(t0);
      if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
      pid_ = -1;
      return r;
    }
    if (Clock::now() - t0 > bound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.ms = ms_since(t0);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return r;
}

ServerChild::~ServerChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The child is gone, so its end of the pipe is closed and the drain thread sees the end.
  if (drain_ && drain_->thread.joinable()) drain_->thread.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<Memory> read_memory(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return std::nullopt;
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kb = 0;
    fields >> key >> kb;
    if (key == "VmHWM:") m.peak_kb = kb;
    if (key == "VmRSS:") m.rss_kb = kb;
  }
  return m;
}

}  // namespace vl::stress
