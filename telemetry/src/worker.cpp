#include "vl/telemetry/worker.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <iterator>
#include <utility>

#include "vl/runtime/log.hpp"
#include "vl/runtime/oneshot.hpp"
#include "vl/runtime/wakeup.hpp"

namespace vl::telemetry {

namespace {

using Clock = TelemetryWorker::Clock;

// A tick taken later than this counts as missed: the next one comes a full interval after it.
constexpr auto kTickTolerance = std::chrono::milliseconds(5);
// A hot channel must not keep other tasks of the loop waiting.
constexpr unsigned kYieldEvery = 64;

// Coroutine arguments are passed as named values (never as prvalue temporaries): g++ 12 can
// destroy a prvalue argument of a coroutine twice. Likewise every co_await stands in a statement of
// its own, never inside a condition or another call: g++ 12 miscompiles some of those.

// Runs `fn` on the pool and waits on the loop for its value; nullopt when the pool dropped the job.
// The job holds only a one-shot sender, so it never touches a loop whose waiter has gone.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> run_blocking(asio::thread_pool& pool,
                                                                     F fn) {
  using R = std::invoke_result_t<F>;
  auto box = runtime::make_oneshot<R>();
  asio::post(pool,
             [tx = std::move(box.first), fn = std::move(fn)]() mutable { (void)tx.send(fn()); });
  auto got = co_await box.second.recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace

TelemetryWorker::TelemetryWorker(runtime::Receiver<WorkerMessage> receiver,
                                 std::shared_ptr<Sink> sink, const TelemetryConfig& config)
    : queue_path_(config.queue_path),
      flush_interval_(config.flush_interval),
      receiver_(std::move(receiver)),
      sink_(std::move(sink)),
      batch_size_(config.batch_size),
      max_pending_(std::max<std::size_t>(config.max_pending, 1)),
      debug_(config.debug),
      coin_state_(reinterpret_cast<std::uintptr_t>(this) | 1),
      pool_(std::make_unique<asio::thread_pool>(1)) {}

TelemetryWorker::~TelemetryWorker() {
  if (pool_) pool_->join();
}

bool TelemetryWorker::coin() {
  coin_state_ ^= coin_state_ << 13;
  coin_state_ ^= coin_state_ >> 7;
  coin_state_ ^= coin_state_ << 17;
  return (coin_state_ & 1) != 0;
}

asio::awaitable<void> TelemetryWorker::run(TelemetryWorker worker) {
  co_await worker.run_loop();
}

asio::awaitable<void> TelemetryWorker::run_loop() {
  // The first tick is taken at once: the first timed flush comes one interval after the start.
  auto next_tick = Clock::now() + flush_interval_;
  runtime::Wakeup wake;  // notified on every send and when the channel ends
  receiver_.attach(wake);
  unsigned handled = 0;
  for (;;) {
    const auto now = Clock::now();
    const bool tick_due = now >= next_tick;
    // When a tick and a message are both ready, neither has priority.
    if (tick_due && (receiver_.size() == 0 || coin())) {
      next_tick =
          now > next_tick + kTickTolerance ? now + flush_interval_ : next_tick + flush_interval_;
      co_await on_tick();
      continue;
    }
    auto got = receiver_.try_recv();
    if (!got && got.error() == runtime::RecvError::Empty) {
      if (!tick_due) co_await wake.wait_until(next_tick);
      continue;
    }
    if (!got) {  // every handle is gone
      co_await flush();
      co_return;
    }
    if (auto* request = std::get_if<ShutdownRequest>(&*got)) {
      co_await flush();
      (void)request->ack.send();  // the requester may have stopped waiting
      co_return;
    }
    co_await on_event(std::get<Event>(std::move(*got)));
    if (++handled % kYieldEvery == 0) {
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
}

asio::awaitable<void> TelemetryWorker::on_event(Event event) {
  if (pending_.size() >= max_pending_) {
    pending_.pop_front();
    VL_TRACE(kWorkerTarget, "telemetry: dropped oldest event (max_pending reached)");
  }
  pending_.push_back(std::move(event));
  // Events kept from a batch that could not be stored wait for the timer, not for each arrival.
  if (++arrived_ >= batch_size_) co_await flush();
}

void TelemetryWorker::keep_pending(std::vector<Event> batch) {
  // Runs at the end of a flush, so pending holds nothing newer.
  std::size_t first = 0;
  for (; batch.size() - first > max_pending_; ++first)
    VL_TRACE(kWorkerTarget, "telemetry: dropped oldest event (max_pending reached)");
  pending_.assign(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(first)),
                  std::make_move_iterator(batch.end()));
}

asio::awaitable<void> TelemetryWorker::on_tick() {
  if (pending_.empty()) {
    const bool queued = co_await queue_exists();
    if (!queued) co_return;
  }
  co_await flush();
}

asio::awaitable<void> TelemetryWorker::flush() {
  std::vector<Event> batch;
  auto queued = co_await drain_queue();
  if (queued) {
    batch = std::move(*queued);
  } else if (debug_) {
    VL_WARN(kWorkerTarget, "telemetry: drain queue", log::kv("err", queued.error()));
  }
  if (batch.empty() && pending_.empty()) co_return;
  batch.reserve(batch.size() + pending_.size());
  for (auto& e : pending_) batch.push_back(std::move(e));
  pending_.clear();
  arrived_ = 0;

  std::vector<Event> copy = batch;  // the sink consumes its batch; ours may go to the queue file
  auto sent = co_await sink_->send(std::move(copy));
  if (sent) {
    VL_DEBUG(kWorkerTarget, "telemetry: flushed",
             log::kv("count", static_cast<std::uint64_t>(batch.size())));
    co_return;
  }
  if (debug_)
    VL_WARN(kWorkerTarget, "telemetry: flush failed; persisting to queue",
            log::kv("err", sent.error().message()));
  auto persisted = co_await persist(batch);
  if (persisted) co_return;
  VL_WARN(kWorkerTarget, "telemetry: persist to queue failed", log::kv("err", persisted.error()));
  keep_pending(std::move(batch));  // the next flush tries again
}

asio::awaitable<std::expected<void, std::string>> TelemetryWorker::persist(
    std::vector<Event>& batch) {
  // The job owns the batch while it runs and hands it back, so nothing is copied.
  auto job = [path = queue_path_, batch = std::move(batch), max = max_pending_]() mutable {
    auto done = persist_queue_file(path, batch, max);
    return std::pair(std::move(done), std::move(batch));
  };
  auto result = co_await run_blocking(*pool_, std::move(job));
  if (!result) co_return std::unexpected(std::string("blocking pool stopped"));
  batch = std::move(result->second);
  co_return std::move(result->first);
}

asio::awaitable<bool> TelemetryWorker::queue_exists() {
  auto job = [path = queue_path_] { return queue_file_exists(path); };
  auto result = co_await run_blocking(*pool_, std::move(job));
  co_return result.value_or(false);
}

asio::awaitable<std::expected<std::vector<Event>, std::string>> TelemetryWorker::drain_queue() {
  auto job = [path = queue_path_, max = max_pending_] { return drain_queue_file(path, max); };
  auto result = co_await run_blocking(*pool_, std::move(job));
  if (!result) co_return std::unexpected(std::string("blocking pool stopped"));
  if (!*result) co_return std::unexpected(std::move(result->error()));
  auto& drained = **result;
  if (drained.cut)
    VL_WARN(kWorkerTarget, "telemetry: queue file too large; the rest dropped",
            log::kv("kept", static_cast<std::uint64_t>(drained.events.size())));
  co_return std::move(drained.events);
}

}  // namespace vl::telemetry
