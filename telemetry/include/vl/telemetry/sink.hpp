// Delivery of one batch of events: the interface the worker hands batches to, and its HTTP form.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl/telemetry/event.hpp"

namespace vl::telemetry {

struct SinkError {
  enum class Kind { Http, Status, Serialize };
  Kind kind = Kind::Http;
  std::uint16_t status = 0;  // Status only
  std::string text;  // the transport error (Http), the response body (Status), the writer's error

  static SinkError http(std::string text) { return {Kind::Http, 0, std::move(text)}; }
  static SinkError of_status(std::uint16_t status, std::string body) {
    return {Kind::Status, status, std::move(body)};
  }
  // "http transport: {}", "ingest endpoint returned {}: {}" or "serialize: {}".
  std::string message() const;
};

using SinkResult = std::expected<void, SinkError>;

// Used only from the worker's task, on its loop.
class Sink {
 public:
  virtual ~Sink() = default;
  // Nothing happens until the result is awaited; the batch is consumed on every outcome.
  virtual asio::awaitable<SinkResult> send(std::vector<Event> batch) = 0;
};

// "[" A "," B "]", each element as Event::to_json writes it.
std::string batch_json(const std::vector<Event>& batch);

// POSTs each batch as one JSON array to the ingest URL, on libcurl's multi interface driven by the
// executor's loop: a request never blocks that loop. One attempt per send.
class HttpSink final : public Sink {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{5000};

  // A token holding a line break is treated as none (with one warning in the log).
  HttpSink(asio::any_io_executor executor, std::string url, std::optional<std::string> token,
           std::chrono::milliseconds timeout = kRequestTimeout);
  ~HttpSink() override;
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  asio::awaitable<SinkResult> send(std::vector<Event> batch) override;

  struct Impl;

 private:
  std::string url_;
  std::optional<std::string> token_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vl::telemetry
