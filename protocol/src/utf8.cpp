/*
 * Decides whether bytes are well-formed UTF-8: no stray or missing continuation bytes, no overlong
 * forms, no surrogates and nothing above U+10FFFF. A scalar loop steps from character to
 * character, while the vector route classifies 16 bytes at once and carries state from block to
 * block. is_valid_utf8 picks the vector route for 16 bytes or more when the processor has SSSE3;
 * calling utf8_valid_simd directly on x86-64 requires that same processor check first. Empty input
 * is valid.
 */
#include "vl/protocol/detail/utf8.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vl/protocol/codec.hpp"

namespace vl::protocol {
namespace detail {
namespace {

bool continuation(std::uint8_t b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

bool utf8_valid_scalar(const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint8_t* const end = p + n;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (p != end) {
    // Skip ASCII eight bytes at a time, then up to the first non-ASCII byte.
    while (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, 8);
      const std::uint64_t high = word & kHighBits;
      if (high != 0) {
        // The flag of byte k is bit 8k + 7, so a first non-ASCII byte at index 2 gives 23 / 8 = 2.
        p += std::countr_zero(high) / 8;  // little-endian: lowest set bit is the first byte
        break;
      }
      p += 8;
    }
    if (p == end) break;
    const std::uint8_t c = *p;
    const auto left = end - p;
    if (c < 0x80) {
      ++p;
    } else if (c < 0xC2) {
      return false;  // stray continuation byte or overlong two-byte form
    } else if (c < 0xE0) {
      if (left < 2 || !continuation(p[1])) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (left < 3) return false;
      const std::uint8_t c1 = p[1];
      // E0 80 80 would spell U+0000 in three bytes, and ED A0 80 would be the surrogate U+D800.
      const bool ok1 = c == 0xE0   ? (c1 >= 0xA0 && c1 <= 0xBF)  // no overlongs
                       : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)  // no surrogates
                                   : continuation(c1);
      if (!ok1 || !continuation(p[2])) return false;
      p += 3;
    } else if (c < 0xF5) {
      if (left < 4) return false;
      const std::uint8_t c1 = p[1];
      const bool ok1 = c == 0xF0   ? (c1 >= 0x90 && c1 <= 0xBF)  // no overlongs
                       : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)  // nothing above U+10FFFF
                                   : continuation(c1);
      if (!ok1 || !continuation(p[2]) || !continuation(p[3])) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

#if defined(__x86_64__)

// The lookup-table method of Keiser and Lemire ("Validating UTF-8 in less than
// one instruction per byte"): three nibble lookups classify every pair of
// adjacent bytes, and a saturating subtraction checks third and fourth bytes.
namespace {

#define VL_SSSE3 __attribute__((target("ssse3")))

// One bit per kind of error. The three lookups are combined with AND, so a bit survives where all
// three nibbles allow that error.
constexpr std::uint8_t kTooShort = 1 << 0;
constexpr std::uint8_t kTooLong = 1 << 1;
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
// Can share bit 6: both need a second byte of 80 to 8F, and the lead's low nibble separates them,
// 0 for overlong and 5 or more for too large.
constexpr std::uint8_t kOverlong4 = 1 << 6;
constexpr std::uint8_t kTwoConts = 1 << 7;
// Errors that do not depend on the low nibble of the first byte, hence set in all entries of that
// table.
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

constexpr char c(std::uint8_t v) {
  return static_cast<char>(v);
}

// error collects failures over all blocks; prev_input supplies the bytes before the current block;
// prev_incomplete is nonzero where the previous block ended inside a sequence.
struct SimdState {
  __m128i error;
  __m128i prev_input;
  __m128i prev_incomplete;
};

VL_SSSE3 inline __m128i high_nibbles(__m128i v) {
  return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

VL_SSSE3 inline void check_block(SimdState& s, __m128i input) {
  // An all-ASCII block can be wrong in just one way: the previous block left a sequence open.
  if (_mm_movemask_epi8(input) == 0) {
    s.error = _mm_or_si128(s.error, s.prev_incomplete);
    s.prev_incomplete = _mm_setzero_si128();
    s.prev_input = input;
    return;
  }
  const __m128i byte_1_high_table = _mm_setr_epi8(
      c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong),
      c(kTooLong), c(kTwoConts), c(kTwoConts), c(kTwoConts), c(kTwoConts),
      c(kTooShort | kOverlong2), c(kTooShort), c(kTooShort | kOverlong3 | kSurrogate),
      c(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
  const __m128i byte_1_low_table = _mm_setr_epi8(
      c(kCarry | kOverlong3 | kOverlong2 | kOverlong4), c(kCarry | kOverlong2), c(kCarry),
      c(kCarry), c(kCarry | kTooLarge), c(kCarry | kTooLarge | kTooLarge1000),
      c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000),
      c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000),
      c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000),
      c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
      c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000));
  const __m128i byte_2_high_table =
      _mm_setr_epi8(c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort),
                    c(kTooShort), c(kTooShort), c(kTooShort),
                    c(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
                    c(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
                    c(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
                    c(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), c(kTooShort),
                    c(kTooShort), c(kTooShort), c(kTooShort));

  const __m128i prev1 = _mm_alignr_epi8(input, s.prev_input, 15);
  // For C3 28 the table entries for C, 3 and 2 share kTooShort, so the pair is an error; for C3 A4
  // they share no bit.
  const __m128i special = _mm_and_si128(
      _mm_and_si128(_mm_shuffle_epi8(byte_1_high_table, high_nibbles(prev1)),
                    _mm_shuffle_epi8(byte_1_low_table, _mm_and_si128(prev1, _mm_set1_epi8(0x0F)))),
      _mm_shuffle_epi8(byte_2_high_table, high_nibbles(input)));

  const __m128i prev2 = _mm_alignr_epi8(input, s.prev_input, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, s.prev_input, 13);
  const __m128i third =
      _mm_subs_epu8(prev2, _mm_set1_epi8(c(0xE0 - 0x80)));  // 111_____ stays >= 0x80
  const __m128i fourth =
      _mm_subs_epu8(prev3, _mm_set1_epi8(c(0xF0 - 0x80)));  // 1111____ stays >= 0x80
  const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(c(0x80)));
  // kTwoConts is 0x80 as well, so XOR clears it where a third or fourth byte is due and leaves an
  // error where such a byte is missing or unexpected.
  s.error = _mm_or_si128(s.error, _mm_xor_si128(must_continue, special));

  // A sequence begun in the last three bytes must go on in the next block.
  const __m128i max_complete =
      _mm_setr_epi8(c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF),
                    c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xF0 - 1), c(0xE0 - 1), c(0xC0 - 1));
  // E2 as the last byte leaves E2 - BF = 23, not zero, so its sequence is open; before the last
  // three bytes nothing can be left over.
  s.prev_incomplete = _mm_subs_epu8(input, max_complete);
  s.prev_input = input;
}

}  // namespace

bool utf8_simd_available() noexcept {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return available;
}

VL_SSSE3 bool utf8_valid_simd(const std::uint8_t* p, std::size_t n) noexcept {
  SimdState s{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    check_block(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  }
  if (i < n) {
    // Zero padding is ASCII, so it adds no error of its own but exposes a sequence cut off by the
    // end of the input.
    alignas(16) std::uint8_t tail[16] = {};
    std::memcpy(tail, p + i, n - i);
    check_block(s, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  }
  // Needed when n is a multiple of 16: no padding follows then to show an unfinished sequence.
  const __m128i error = _mm_or_si128(s.error, s.prev_incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

#undef VL_SSSE3

#else

bool utf8_simd_available() noexcept {
  return false;
}
bool utf8_valid_simd(const std::uint8_t* p, std::size_t n) noexcept {
  return utf8_valid_scalar(p, n);
}

#endif

}  // namespace detail

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  // Short texts (names) are checked faster without the vector set-up.
  if (bytes.size() >= 16 && detail::utf8_simd_available()) {
    return detail::utf8_valid_simd(bytes.data(), bytes.size());
  }
  return detail::utf8_valid_scalar(bytes.data(), bytes.size());
}

}  // namespace vl::protocol
