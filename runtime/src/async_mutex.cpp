/*
 * Hands one lock from coroutine to coroutine in the order they asked. A caller that finds it taken
 * queues a ticket and sleeps on that ticket's own waiters; release grants the front ticket and
 * wakes it alone. The state's short-held mutex guards `locked`, the line and each `granted` flag.
 */
#include "vl/runtime/async_mutex.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>

namespace vl::runtime {

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

// The caller holds the state's `mutex`. With waiters in line, `locked` never turns false in
// between, so neither try_lock() nor a new lock() can overtake them.
void AsyncMutex::State::release_locked() {
  if (line.empty()) {
    locked = false;
    return;
  }
  std::shared_ptr<Ticket> next = std::move(line.front());
  line.pop_front();
  next->granted = true;  // `locked` stays true: ownership passes straight on
  next->waiters.notify_all();
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  // Gives up the mutex held so far before taking the other's; without the self check that would
  // drop the very one to keep.
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->release_locked();
  }
  // Comes after the inner scope: this may free the State, and its mutex must be unlocked by then.
  // It also makes a second unlock() do nothing.
  state_.reset();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

namespace {

// Keeps a waiting ticket honest when its coroutine ends without taking the mutex
// (cancelled, or destroyed with its loop): a granted mutex is passed on, a pending
// ticket leaves the line.
template <class State, class Ticket>
class TicketGuard {
 public:
  TicketGuard(std::shared_ptr<State> state, std::shared_ptr<Ticket> ticket)
      : state_(std::move(state)), ticket_(std::move(ticket)) {}
  TicketGuard(const TicketGuard&) = delete;
  TicketGuard& operator=(const TicketGuard&) = delete;
  ~TicketGuard() {
    if (taken_) return;
    std::lock_guard lock(state_->mutex);
    // Read under the mutex, since a grant may arrive just as the wait is cancelled.
    if (ticket_->granted) {
      state_->release_locked();
    } else {
      auto& line = state_->line;
      line.erase(std::remove(line.begin(), line.end(), ticket_), line.end());
    }
  }
  void taken() { taken_ = true; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Ticket> ticket_;
  bool taken_ = false;
};

}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<State> state = state_;
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // An empty Guard means cancelled, so callers must check what they get.
  if (detail::is_cancelled(cancel)) co_return Guard();
  auto ticket = std::make_shared<Ticket>();
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
    state->line.push_back(ticket);
  }
  TicketGuard<State, Ticket> pending(state, ticket);
  auto granted = [&ticket] { return ticket->granted; };
  for (;;) {
    detail::WaitResult r = co_await detail::wait_once(state->mutex, ticket->waiters, granted,
                                                      detail::Clock::time_point::max());
    if (r == detail::WaitResult::Cancelled) co_return Guard();  // `pending` passes it on
    if (r == detail::WaitResult::Ready) {
      // Must precede the return, else `pending` would release what the Guard now owns.
      pending.taken();
      co_return Guard(state);
    }
  }
}

}  // namespace vl::runtime
