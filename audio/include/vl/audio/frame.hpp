// The capture frame: 480 mono samples whose buffer comes from a process-wide pool, so the
// audio thread hands frames over without allocating once the pool holds a few.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "vl/protocol/voice.hpp"

namespace vl::audio {

using protocol::kFrameSamples;

namespace detail {
// A buffer of `n` floats: from the pool when `n` is one frame and a buffer is free, else from
// the heap. Returning one keeps it for reuse while the pool holds fewer than its limit.
float* take_frame_buffer(std::size_t n);
void return_frame_buffer(float* p, std::size_t n) noexcept;
}  // namespace detail

// Fills the pool up to `count` free buffers (call it off the audio thread).
void reserve_frame_buffers(std::size_t count);

// Stateless: every frame buffer comes from and goes back to the one pool.
template <class T>
struct FrameAllocator {
  static_assert(sizeof(T) == sizeof(float) && alignof(T) <= alignof(std::max_align_t));
  using value_type = T;
  FrameAllocator() = default;
  template <class U>
  FrameAllocator(const FrameAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return reinterpret_cast<T*>(detail::take_frame_buffer(n)); }
  void deallocate(T* p, std::size_t n) noexcept {
    detail::return_frame_buffer(reinterpret_cast<float*>(p), n);
  }
  template <class U>
  bool operator==(const FrameAllocator<U>&) const noexcept {
    return true;
  }
};

using Frame = std::vector<float, FrameAllocator<float>>;  // kFrameSamples mono samples

}  // namespace vl::audio
