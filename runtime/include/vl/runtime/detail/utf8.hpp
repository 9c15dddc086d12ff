#pragma once
// The two checks behind is_valid_utf8: a scalar one and, on x86-64 CPUs with SSSE3, one that
// takes 16 bytes at a time. Both are exposed so tests and the fuzzers can check that they agree.

#include <cstddef>
#include <cstdint>

namespace vl::runtime::detail {

bool utf8_valid_scalar(const std::uint8_t* p, std::size_t n) noexcept;

// Whether utf8_valid_simd can run on this CPU.
bool utf8_simd_available() noexcept;
// Only call when utf8_simd_available().
bool utf8_valid_simd(const std::uint8_t* p, std::size_t n) noexcept;

}  // namespace vl::runtime::detail
