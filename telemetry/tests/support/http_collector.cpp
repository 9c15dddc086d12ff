/*
 * Serves scripted HTTP answers over real loopback sockets, with one thread accepting and one more
 * per connection. Received bytes pile up in a buffer until take_request() can cut a complete
 * request off its front; the request is then recorded, waiters are woken and the answer set at
 * that moment is used. mutex_ guards the script and the records shared with the test thread. An
 * eventfd ends the blocking polls, and the destructor joins the acceptor before the connection
 * threads.
 */
#include "support/http_collector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vl::telemetry::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Parses one request from the front of `buf`; false while it is incomplete.
bool take_request(std::string& buf, Request& out) {
  // An incomplete request leaves `buf` untouched, so the caller can append more bytes and try
  // again.
  const std::size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::string head = buf.substr(0, head_end);
  Request r;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  r.method = first.substr(0, sp1);
  // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the target is the 2 characters from 5:
  // "/x".
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces the search gives npos, and erase then clears it.
    value.erase(0, value.find_first_not_of(' '));
    r.headers[lower(line.substr(0, colon))] = value;
  }
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end())
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  // The 4 is the blank line after the head: with head_end 60 and length 10, the buffer must hold
  // 74 bytes. Without a Content-Length the body counts as empty.
  if (buf.size() < head_end + 4 + length) return false;
  r.body = buf.substr(head_end + 4, length);
  // Bytes past this request stay in `buf` as the start of the next one.
  buf.erase(0, head_end + 4 + length);
  out = std::move(r);
  return true;
}

}  // namespace

HttpCollector::HttpCollector() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel pick a free port; getsockname() below reads back which one.
  sockaddr_in addr = loopback(0);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because accept_loop() uses both descriptors at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpCollector::~HttpCollector() {
  // No thread reads the eventfd, so one write keeps it readable for every poll, including those
  // that start later.
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // The acceptor is what adds to threads_, so once it has ended the vector can be walked without
  // the lock. The descriptors are closed after the joins because the threads still poll them.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string HttpCollector::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpCollector::answer(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

void HttpCollector::head_only(bool on) {
  std::lock_guard lock(mutex_);
  head_only_ = on;
}

void HttpCollector::stall(bool on) {
  std::lock_guard lock(mutex_);
  stall_ = on;
}

std::vector<Request> HttpCollector::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpCollector::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool HttpCollector::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpCollector::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    ++connections_;
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpCollector::serve(int fd) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    Request r;
    // One recv() can complete several requests, or none.
    while (take_request(buf, r)) {
      int status = 0;
      std::string body;
      bool stall = false;
      bool head_only = false;
      {
        // Recording the request and copying the script share one lock, so a test that sees the
        // request through wait_for() and then calls answer() changes later answers, not this one.
        // The lock is gone before any sending.
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
        status = status_;
        body = body_;
        stall = stall_;
        head_only = head_only_;
        changed_.notify_all();
      }
      // The connection stays open, so the client sees silence rather than a close.
      if (stall) continue;
      // 100 bytes are announced but the 7 of "partial" are sent, and the connection stays open, so
      // the client is left waiting for the other 93.
      if (head_only) {
        send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
                         "\r\nContent-Length: 100\r\n\r\npartial");
        continue;
      }
      std::string response =
          "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
      // A 204 answer has no body, so even a scripted one is left out along with its length.
      if (status != 204) response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      response += "\r\n";
      if (status != 204) response += body;
      if (!send_all(fd, response)) break;
    }
  }
  ::close(fd);
}

// The socket is bound to learn a free port but never listens.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vl::telemetry::test
