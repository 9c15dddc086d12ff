// The pool behind capture frames: a locked free list threaded through the free buffers.
#include "vl/audio/frame.hpp"

#include <mutex>

namespace vl::audio {
namespace {

// At most this many free buffers are kept (about 0.5 MB); more go back to the heap.
constexpr std::size_t kMaxFree = 256;
constexpr std::size_t kBufferBytes = kFrameSamples * sizeof(float);

struct FreeBuffer {
  FreeBuffer* next;
};

// The capture worker takes buffers, the thread that drops a frame returns them; `mutex`
// guards the list.
struct Pool {
  std::mutex mutex;
  FreeBuffer* head = nullptr;
  std::size_t free = 0;
};

// Never destroyed: a frame may be released during static destruction.
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

}  // namespace

namespace detail {

float* take_frame_buffer(std::size_t n) {
  if (n == kFrameSamples) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (FreeBuffer* b = p.head) {
      p.head = b->next;
      --p.free;
      b->~FreeBuffer();
      return reinterpret_cast<float*>(b);
    }
  }
  return static_cast<float*>(::operator new(n * sizeof(float)));
}

void return_frame_buffer(float* buffer, std::size_t n) noexcept {
  if (n == kFrameSamples) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (p.free < kMaxFree) {
      p.head = new (buffer) FreeBuffer{p.head};
      ++p.free;
      return;
    }
  }
  ::operator delete(buffer, n * sizeof(float));
}

}  // namespace detail

void reserve_frame_buffers(std::size_t count) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  while (p.free < count && p.free < kMaxFree) {
    p.head = new (::operator new(kBufferBytes)) FreeBuffer{p.head};
    ++p.free;
  }
}

}  // namespace vl::audio
