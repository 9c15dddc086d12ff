/*
 * Starts child processes and gives them an X display of their own. Xvfb::start forks the server
 * and reads its display number from a pipe; env() then carries that display to Process::spawn for
 * the program under test. A Process owns its child: moving hands the pid over, wait() reaps the
 * child and records its status, and the destructor kills and reaps one that has no status yet.
 * Window lookup and input go through Xvfb::run, which starts xdotool in a shell.
 */
#include "vl/testing/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vl/testing/run.hpp"

namespace vl::test {

using namespace std::chrono_literals;

namespace {

bool on_path(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

// Inside single quotes the shell takes every character literally except the quote itself, which is
// written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool xvfb_tools_present() {
  return on_path("Xvfb") && on_path("xdotool") && on_path("import");
}

Process Process::spawn(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, const std::string& log_path) {
  Process p;
  p.pid_ = ::fork();
  if (p.pid_ == 0) {
    for (const auto& [k, v] : env) {
      if (v.empty() && k.starts_with("-"))
        ::unsetenv(k.c_str() + 1);
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    if (!log_path.empty()) {
      const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
    }
    // execvp returns only on failure. The child then leaves with 127, which wait() reports like
    // any exit status, and _exit keeps it from running the parent's exit handlers or flushing its
    // copied stdio buffers.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // When fork fails the pid is -1: running() is then false, wait() gives nullopt and the
  // destructor does nothing.
  return p;
}

Process::Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) {
  // Without this the moved-from object's destructor would kill the child that now belongs to this
  // one.
  o.pid_ = -1;
}
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  // Once a status is recorded the child has been reaped and the system may reuse its pid, so no
  // signal may be sent to it. waitpid after the kill leaves no zombie behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

bool Process::running() {
  return pid_ > 0 && !wait(0ms).has_value();
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the recorded status.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after the first waitpid, so a timeout of zero still checks the child once, as
    // running() needs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<Xvfb> Xvfb::start(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  Xvfb x;
  x.server_.pid_ = ::fork();
  if (x.server_.pid_ == 0) {
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // The pipe's write end stays open across exec, so the server can be told its number.
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-dpi", "96",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now. If the server exits without writing, the read
  // therefore sees end of file and the loop ends; with that end still open it would block forever.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // Returning here destroys `x`, which kills the child if need be and reaps it.
  if (number.empty()) return std::nullopt;
  x.display_ = ":" + number;
  return x;
}

void Xvfb::kill() {
  server_.signal(SIGKILL);
  (void)server_.wait(std::chrono::seconds(10));
}

void Xvfb::use_in_this_process() const {
  ::setenv("DISPLAY", display_.c_str(), 1);
}

std::map<std::string, std::string> Xvfb::env() const {
  // Keys that begin with "-" and have an empty value are the form Process::spawn reads as a
  // removal.
  return {{"DISPLAY", display_},
          {"LP_NUM_THREADS", "2"},
          {"-WAYLAND_DISPLAY", ""},
          {"-SDL_VIDEODRIVER", ""},
          {"XDG_SESSION_TYPE", "x11"}};
}

std::pair<int, std::string> Xvfb::run(const std::string& shell_command) const {
  // The assignment holds for the first simple command only; one placed after a semicolon would not
  // get it.
  const std::string cmd = "DISPLAY=" + display_ + " " + shell_command;
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {-1, {}};
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = ::pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string Xvfb::wait_window(const std::string& name, std::chrono::seconds timeout) const {
  std::string id;
  eventually(
      [&] {
        // xdotool takes the name as a regular expression. The anchors make it match the whole
        // title, while special characters in `name` keep their meaning.
        auto [rc, out] = run("xdotool search --onlyvisible --name " +
                             shell_quote("^" + name + "$") + " 2>/dev/null");
        if (rc != 0 || out.empty()) return false;
        // With several matches, one id to a line, the first is taken.
        id = out.substr(0, out.find('\n'));
        return true;
      },
      timeout, 50ms);  // each poll starts xdotool
  return id;
}

void Xvfb::hold_key(const std::string& window, const std::string& key) const {
  run("xdotool windowfocus " + window + " keydown " + key);
  std::this_thread::sleep_for(200ms);
  run("xdotool keyup " + key);
}

void Xvfb::click(const std::string& window, int x, int y, int button) const {
  run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y));
  // The pauses keep move, press and release apart, so that a program reading its input once a
  // frame can see each of them.
  std::this_thread::sleep_for(120ms);
  run("xdotool mousedown " + std::to_string(button));
  std::this_thread::sleep_for(150ms);
  run("xdotool mouseup " + std::to_string(button));
  std::this_thread::sleep_for(120ms);
}

}  // namespace vl::test
