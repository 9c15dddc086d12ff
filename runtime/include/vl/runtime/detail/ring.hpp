// The channel's queue: one array used as a ring that doubles when full and never shrinks, so
// once it has held the largest backlog it will see, sending and receiving allocate nothing (a
// std::deque takes and frees a block every few hundred bytes that pass through it).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace vl::runtime::detail {

template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // May allocate only when the ring is full; `value` is untouched when that fails.
  template <class U>
  void push_back(U&& value) {
    if (size_ == capacity_) grow(capacity_ == 0 ? kFirstCapacity : 2 * capacity_);
    slots_[(head_ + size_) & (capacity_ - 1)].emplace(std::forward<U>(value));
    ++size_;
  }
  T& front() { return *slots_[head_]; }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }

  void swap(Ring& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  static constexpr std::size_t kFirstCapacity = 8;  // a power of two, as every later capacity

  void grow(std::size_t capacity) {
    auto next = std::make_unique<std::optional<T>[]>(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      auto& slot = slots_[(head_ + i) & (capacity_ - 1)];
      next[i].emplace(std::move(*slot));
      slot.reset();
    }
    slots_ = std::move(next);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<std::optional<T>[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // the oldest item's slot
  std::size_t size_ = 0;
};

}  // namespace vl::runtime::detail
