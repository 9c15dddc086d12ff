/*
 * Builds telemetry events and passes them through a channel to a TelemetryWorker, which runs as a
 * detached coroutine on the caller's executor. The metric, health, session and info methods each
 * fill an Event and hand it to send, which adds the source and queues it. Copies of a handle share
 * one immutable Shared with the source and the sender. Shutdown uses the same channel, with a
 * one-shot reply to wait on.
 */
#include "vl/telemetry/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cmath>

#include "vl/runtime/wakeup.hpp"

namespace vl::telemetry {

TelemetryClient TelemetryClient::create(asio::any_io_executor executor, TelemetryConfig config) {
  // Copies the executor and reads the config here, because both are moved from in the next
  // statement.
  auto sink = std::make_shared<HttpSink>(executor, ingest_url(config), config.token);
  return with_sink(std::move(executor), std::move(config), std::move(sink));
}

TelemetryClient TelemetryClient::with_sink(asio::any_io_executor executor, TelemetryConfig config,
                                           std::shared_ptr<Sink> sink) {
  auto box = runtime::make_channel<WorkerMessage>();
  TelemetryWorker worker(std::move(box.second), std::move(sink), config);
  // The coroutine owns the worker by value. Nothing awaits it, so shutdown's reply is how a caller
  // learns that it has finished.
  asio::co_spawn(executor, TelemetryWorker::run(std::move(worker)), asio::detached);
  return TelemetryClient(
      std::make_shared<const Shared>(Shared{std::move(config.project), std::move(box.first)}));
}

TelemetryClient TelemetryClient::disabled() {
  // A sender connected to nothing: every send is refused at once.
  return TelemetryClient(
      std::make_shared<const Shared>(Shared{"disabled", runtime::Sender<WorkerMessage>()}));
}

void TelemetryClient::send(Event event) const {
  if (!event.source) event.source = shared_->source;
  (void)shared_->sender.send(WorkerMessage(std::move(event)));
}

void TelemetryClient::metric(std::string name, double value) const {
  Event e = Event::make(EventKind::Metric);
  e.message = std::move(name);
  e.data.emplace("value", std::isfinite(value) ? JsonValue(value) : JsonValue(nullptr));
  send(std::move(e));
}

void TelemetryClient::health(HealthStatus status, std::optional<std::string> reason) const {
  Event e = Event::make(EventKind::Health);
  e.data.emplace("status", std::string(name(status)));
  if (reason) {
    // Copied before the next line moves the text out.
    e.data.emplace("reason", *reason);
    e.message = std::move(*reason);
  }
  send(std::move(e));
}

void TelemetryClient::session(std::string message) const {
  Event e = Event::make(EventKind::Session);
  e.level = EventLevel::Info;
  e.message = std::move(message);
  send(std::move(e));
}

void TelemetryClient::info(std::string message) const {
  Event e = Event::make(EventKind::Log);
  e.level = EventLevel::Info;
  e.message = std::move(message);
  send(std::move(e));
}

asio::awaitable<void> TelemetryClient::shutdown(std::chrono::milliseconds limit) const {
  // Fixed once, so repeated wake-ups cannot stretch the wait beyond the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto box = runtime::make_oneshot();
  runtime::Wakeup wake;
  box.second.attach(wake);
  if (!shared_->sender.send(WorkerMessage(ShutdownRequest{std::move(box.first)}))) co_return;
  // Ends on the answer, on the request dropped unanswered, or at the deadline.
  for (;;) {
    // Polled before the clock is checked, so an answer that is already there at the deadline still
    // counts.
    auto answer = box.second.try_recv();
    if (answer || answer.error() != runtime::RecvError::Empty) co_return;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    co_await wake.wait_until(deadline);
  }
}

}  // namespace vl::telemetry
