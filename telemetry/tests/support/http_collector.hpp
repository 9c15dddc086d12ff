// A tiny HTTP/1.1 collector on 127.0.0.1 for tests: records every request and answers each with
// the status and body chosen at that moment (or never answers, when told to stall).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::telemetry::test {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

class HttpCollector {
 public:
  HttpCollector();
  ~HttpCollector();
  HttpCollector(const HttpCollector&) = delete;
  HttpCollector& operator=(const HttpCollector&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const;

  // The answer to the requests that follow.
  void answer(int status, std::string body = "");
  // Read requests but never answer them.
  void stall(bool on);
  // Answer with the head only: it announces a body that never comes.
  void head_only(bool on);

  std::vector<Request> requests() const;
  std::size_t connections() const;
  // Waits until at least `count` requests arrived; false on timeout.
  bool wait_for(std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once the collector stops
  std::uint16_t port_ = 0;
  // Written by the connection threads and the test thread; guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::size_t connections_ = 0;
  int status_ = 200;
  std::string body_;
  bool stall_ = false;
  bool head_only_ = false;
  std::vector<std::thread> threads_;  // connection threads; joined by the destructor
  std::thread acceptor_;
};

// A loopback port on which nothing listens (bound once, then closed).
std::uint16_t unused_port();

}  // namespace vl::telemetry::test
