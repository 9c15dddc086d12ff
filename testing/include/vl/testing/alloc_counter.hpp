#pragma once
// Counts allocations, of each thread and of the whole program, to show that a path does not
// allocate, and reads how much of the heap is in use. It replaces the global operator new, so
// exactly one source file of a program may include it.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// GCC pairs the inlined malloc with the replaced delete and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vl::test {
inline thread_local long t_allocations = 0;  // operator new calls of this thread
inline std::atomic<long> g_allocations{0};   // operator new calls of every thread

// Bytes the heap hands out now, to C and C++ alike (every arena, mmapped chunks included): what
// a path keeps, where counting operator new alone would miss the C libraries' own buffers.
inline std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}
}  // namespace vl::test

void* operator new(std::size_t size) {
  ++vl::test::t_allocations;
  vl::test::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
