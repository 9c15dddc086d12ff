// The one UTF-8 reader, the whole-text checks built on it and the white-space trim.
#include "vl/runtime/utf8.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vl/runtime/detail/utf8.hpp"

namespace vl::runtime {

namespace {

// Inlined into the validator, which runs on every text the protocol decodes.
[[gnu::always_inline]] inline Utf8Char read_at(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1, Utf8Kind::WellFormed};
  // The answer for a cut or broken sequence gives up the lead byte alone, so reading goes on at
  // the next byte: in E2 82 41 both E2 and 82 are stray, and 41 still reads as 'A'.
  const Utf8Char stray{b0, 1, Utf8Kind::NoSequence};
  if (b0 < 0xC0 || b0 >= 0xF8) return stray;
  const std::size_t length = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // Relies on i < text.size(); otherwise the subtraction would wrap.
  if (text.size() - i < length) return stray;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2 82
  // AC the value goes from 0x2 to 0x82 to 0x20AC.
  char32_t value = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const char b = text[i + k];
    if (!is_utf8_continuation(b)) return stray;
    value = (value << 6) | (static_cast<unsigned char>(b) & 0x3F);
  }
  // The smallest value that needs each length, indexed by length; the first two entries only pad.
  // C0 80 decodes to 0, below 0x80, and is IllFormed with length 2.
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool scalar =
      value >= kShortest[length] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
  return {value, length, scalar ? Utf8Kind::WellFormed : Utf8Kind::IllFormed};
}

}  // namespace

Utf8Char read_utf8(std::string_view text, std::size_t i) noexcept {
  return read_at(text, i);
}

namespace detail {

// Must give the same answer as utf8_valid_simd, since is_valid_utf8 picks between them by size and
// processor.
bool utf8_valid_scalar(const std::uint8_t* p, std::size_t n) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i != n) {
    // Skip ASCII eight bytes at a time, then up to the first non-ASCII byte.
    while (n - i >= 8) {
      std::uint64_t word = 0;
      // memcpy because `p + i` need not be aligned for a 64-bit read.
      std::memcpy(&word, p + i, 8);
      // One bit for each non-ASCII byte. For 41 42 C3 A9 the lowest is bit 23, and 23 / 8 moves
      // `i` on by 2, to the C3.
      const std::uint64_t high = word & kHighBits;
      if (high != 0) {
        // Little-endian: the lowest set bit is in the first byte.
        i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
        break;
      }
      i += 8;
    }
    if (i == n) break;
    const Utf8Char c = read_at(text, i);
    if (c.kind != Utf8Kind::WellFormed) return false;
    i += c.length;
  }
  return true;
}

#if defined(__x86_64__)

// The lookup-table method of Keiser and Lemire ("Validating UTF-8 in less than
// one instruction per byte"): three nibble lookups classify every pair of
// adjacent bytes, and a saturating subtraction checks third and fourth bytes.
namespace {

// Enables SSSE3 for single functions, so the rest of the file still runs on processors without it.
// Such a function may be called only after utf8_simd_available() said yes.
#define VL_SSSE3 __attribute__((target("ssse3")))

// Each bit stands for one way in which two adjacent bytes can be wrong. It survives the AND of the
// three lookups only when the first byte's high nibble, its low nibble and the second byte's high
// nibble all allow it.
constexpr std::uint8_t kTooShort = 1 << 0;
constexpr std::uint8_t kTooLong = 1 << 1;
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
// Shares its bit with kTooLarge1000. Both need a second byte 80 to 8F, and the low nibble of the
// first byte tells them apart: 0 for F0, 5 and up for F5 to FF.
constexpr std::uint8_t kOverlong4 = 1 << 6;
// Not an error by itself: two continuations in a row are right inside a longer sequence. It has to
// be the top bit, because check_block compares it with `must_continue`.
constexpr std::uint8_t kTwoConts = 1 << 7;
// The cases in which the first byte's low nibble plays no part, hence set in every entry of that
// table.
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

constexpr char c(std::uint8_t v) {
  return static_cast<char>(v);
}

// What one block hands to the next. `error` only gathers bits, and `prev_incomplete` is non-zero
// where a sequence runs past the end of the block.
struct SimdState {
  __m128i error;
  __m128i prev_input;
  __m128i prev_incomplete;
};

VL_SSSE3 inline __m128i high_nibbles(__m128i v) {
  // The shift works on 16-bit lanes and drags in bits of the neighbouring byte; the mask removes
  // them and leaves an index from 0 to 15.
  return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

VL_SSSE3 inline void check_block(SimdState& s, __m128i input) {
  // ASCII can't continue a sequence, so anything left open by the previous block is an error, and
  // the lookups can be skipped.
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

  // The input moved by one byte, with the last byte of the previous block in front, so pairs
  // across the border are checked as well.
  const __m128i prev1 = _mm_alignr_epi8(input, s.prev_input, 15);
  // For C3 41 all three tables share kTooShort, an error. For C3 A9 no bit is common to all three,
  // and the pair passes.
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
  // 0x80 where a lead byte two or three places back demands a continuation. The XOR with `special`
  // then clears kTwoConts where it was due and leaves an error where a continuation is missing or
  // one too many. In E2 82 AC, both sides are 0x80 at AC and cancel out.
  const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(c(0x80)));
  s.error = _mm_or_si128(s.error, _mm_xor_si128(must_continue, special));

  // A sequence begun in the last three bytes must go on in the next block.
  const __m128i max_complete =
      _mm_setr_epi8(c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF),
                    c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xF0 - 1), c(0xE0 - 1), c(0xC0 - 1));
  // Non-zero only for a lead byte too close to the end: F0 and up in the last three places, E0 and
  // up in the last two, C0 and up in the last. A block ending in E2 82 leaves E2 - DF = 3.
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
    // The zero padding reads as ASCII, so a sequence cut off by the end of the text is found as
    // too short.
    alignas(16) std::uint8_t tail[16] = {};
    std::memcpy(tail, p + i, n - i);
    check_block(s, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  }
  // When the text fills its last block exactly, no padding follows, and `prev_incomplete` is all
  // that shows a cut sequence.
  const __m128i error = _mm_or_si128(s.error, s.prev_incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

#undef VL_SSSE3

#else

bool utf8_simd_available() noexcept {
  return false;
}
// Keeps the interface the same on other processors, with the scalar answer.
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

bool is_valid_utf8(std::string_view text) noexcept {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = read_utf8(text, i);
    if (c.kind == Utf8Kind::WellFormed) {
      out.append(text.substr(i, c.length));
      i += c.length;
    } else {
      out += "\xEF\xBF\xBD";
      // One byte even for an IllFormed character of several: its continuations are then stray and
      // replaced in turn, so ED A0 80 becomes three U+FFFD.
      ++i;
    }
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text, Utf8Kind least) noexcept {
  const auto blank = [least](const Utf8Char& c) {
    // Relies on the order of the Utf8Kind values. With NoSequence as `least`, a lone byte 85 or A0
    // is trimmed too, since its own value is white space.
    return c.kind >= least && is_white_space(c.value);
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = read_utf8(text, begin);
    if (!blank(c)) break;
    begin += c.length;
  }
  std::size_t end = begin;  // one past the last character that is not white space
  // Reads forward, as characters are only decoded from their first byte. For " a b " `begin` is 1
  // and `end` stops at 4, giving "a b"; a text of white space alone gives an empty view.
  for (std::size_t i = begin; i < text.size();) {
    const Utf8Char c = read_utf8(text, i);
    i += c.length;
    if (!blank(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vl::runtime
