#pragma once

// Counts every allocation of the program, to show that a path does not allocate. It replaces
// the global operator new, so exactly one source file of a program may include it.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// GCC pairs the inlined malloc with the replaced delete and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vl::client_core::testing {
inline std::atomic<long> g_allocations{0};  // every operator new of the program adds one
}  // namespace vl::client_core::testing

void* operator new(std::size_t size) {
  vl::client_core::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
