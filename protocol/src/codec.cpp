/*
 * Encodes client and server messages to bytes and decodes them again. An encoding is the variant
 * index as a varint, followed by the fields of that alternative in the order for_each_field visits
 * them, with no names, padding or total length. Writer appends to one buffer through overloads of
 * put, and Reader mirrors it with overloads of get, so a change to one has to be matched in the
 * other. Reader hands the read position from call to call; nullptr means failure, with the reason
 * kept in the Reader until decode_variant turns it into a CodecError.
 */
#include "vl/protocol/codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "vl/protocol/describe.hpp"
#include "vl/runtime/utf8.hpp"

namespace vl::protocol {
namespace {

using describe::Described;

// Leaves out bool and one-byte integers, so that these pick their own overloads and are stored as
// a single raw byte instead of a varint.
template <class U>
concept WideUnsigned = std::unsigned_integral<U> && !std::same_as<U, bool> && (sizeof(U) > 1);

// ---------------------------------------------------------------- writing

// One growable buffer; `len_` bytes of `buf_` are the encoding so far.
class Writer {
 public:
  explicit Writer(std::size_t initial) : buf_(initial) {}

  void put(std::uint8_t v) {
    *room(1) = v;
    ++len_;
  }
  void put(bool v) { put(static_cast<std::uint8_t>(v ? 1 : 0)); }

  template <WideUnsigned U>
  void put(U v) {
    varint(v);
  }

  // The prefix counts bytes, not characters: the two-byte character C3 A4 is written as 02 C3 A4.
  void put(const std::string& s) {
    varint(s.size());
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  void put(const ClientToken& t) { raw(t.data(), t.size()); }

  template <class T>
  void put(const std::optional<T>& o) {
    if (!o) {
      put(std::uint8_t{0});
      return;
    }
    put(std::uint8_t{1});
    put(*o);
  }

  template <WireEnum E>
  void put(E e) {
    varint(static_cast<std::uint32_t>(e));
  }

  // Overload resolution prefers this to the template below for byte lists; the result is the same,
  // since single bytes are written raw there too, but it takes one copy.
  void put(const std::vector<std::uint8_t>& v) {
    varint(v.size());
    raw(v.data(), v.size());
  }

  template <class T>
  void put(const std::vector<T>& v) {
    varint(v.size());
    for (const T& e : v) put(e);
  }

  template <Described T>
  void put(const T& record) {
    describe::for_each_field<T>([&](const auto& f) { put(record.*(f.member)); });
  }

  // Writes seven bits at a time, lowest first, with the top bit set while more follow. 300 becomes
  // AC 02: its low seven bits 2C with 80 added, then 300 >> 7 = 2.
  void varint(std::uint64_t v) {
    // 64 bits in groups of seven need at most ten bytes; making room for them up front keeps the
    // loop free of size checks.
    std::uint8_t* out = room(10);
    std::size_t n = 0;
    while (v >= 0x80) {
      out[n++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(v);
    len_ += n;
  }

  std::vector<std::uint8_t> finish() && {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  void raw(const std::uint8_t* data, std::size_t n) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n == 0) return;
    std::memcpy(room(n), data, n);
    len_ += n;
  }

  // Room for n more bytes at the end; the caller advances len_.
  std::uint8_t* room(std::size_t n) {
    // Doubles, or grows straight to the needed size when that is larger: with 120 of 128 bytes
    // used, 300 more give max(256, 420) = 420. Growing moves the buffer, so pointers from earlier
    // calls go stale.
    if (buf_.size() - len_ < n) buf_.resize(std::max(buf_.size() * 2, len_ + n));
    return buf_.data() + len_;
  }

  std::vector<std::uint8_t> buf_;
  std::size_t len_ = 0;
};

// A failed allocation comes back as an error value. length_error counts as well, as resize throws
// it for a size above the vector's maximum.
template <class Variant>
std::expected<std::vector<std::uint8_t>, CodecError> encode_variant(const Variant& msg) {
  try {
    Writer w(128);
    w.varint(msg.index());
    std::visit([&](const auto& alt) { w.put(alt); }, msg);
    return std::move(w).finish();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::encode(EncodeError::OutOfMemory));
  } catch (const std::length_error&) {
    return std::unexpected(CodecError::encode(EncodeError::OutOfMemory));
  }
}

// ---------------------------------------------------------------- reading

// Varint byte limit and the largest value the last allowed byte may hold.
template <class U>
inline constexpr int kVarintBytes = (static_cast<int>(sizeof(U)) * 8 + 6) / 7;
// The bytes before the last carry seven bits each, so the fifth byte of a 32-bit value has 32 - 28
// = 4 bits left, at most 15.
template <class U>
inline constexpr std::uint8_t kLastByteMax =
    static_cast<std::uint8_t>((1u << (sizeof(U) * 8 - 7 * (kVarintBytes<U> - 1))) - 1);
// All three limits lie below 0x80, so one comparison rejects both excess bits and a continuation
// bit on the last byte.
static_assert(kLastByteMax<std::uint16_t> == 3);
static_assert(kLastByteMax<std::uint32_t> == 15);
static_assert(kLastByteMax<std::uint64_t> == 1);

// Each get() takes the read position and returns the position after the
// value, or nullptr after recording the failure. The position travels in a
// register: kept in memory it would be reloaded after every byte stored into
// a decoded text.
class Reader {
 public:
  explicit Reader(const std::uint8_t* end) : end_(end) {}

  WireFormatError error() const { return err_; }

  const std::uint8_t* get(const std::uint8_t* p, std::uint8_t& v) {
    if (p == end_) return fail(WireFormatError::TruncatedInput);
    v = *p;
    return p + 1;
  }

  const std::uint8_t* get(const std::uint8_t* p, bool& v) {
    if (p == end_) return fail(WireFormatError::TruncatedInput);
    if (*p > 1) return fail(WireFormatError::InvalidBool);
    v = *p == 1;
    return p + 1;
  }

  // Three routes with the same result: a single byte at once, a run without end checks when the
  // longest form fits in the input, and a checked loop near the end.
  template <WideUnsigned U>
  [[gnu::always_inline]] const std::uint8_t* get(const std::uint8_t* p, U& v) {
    if (p != end_ && *p < 0x80) {
      v = *p;
      return p + 1;
    }
    if (remaining(p) >= static_cast<std::size_t>(kVarintBytes<U>)) return varint_unchecked(p, v);
    return varint_slow(p, v);
  }

  [[gnu::always_inline]] const std::uint8_t* get(const std::uint8_t* p, std::string& s) {
    std::uint64_t len = 0;
    p = get(p, len);
    if (p == nullptr) return nullptr;
    // Compared as 64 bits before narrowing, so a huge length cannot wrap to a small one, and
    // nothing is allocated for it.
    if (len > remaining(p)) return fail(WireFormatError::TruncatedInput);
    const auto n = static_cast<std::size_t>(len);
    // Fast path: short ASCII into the string's own buffer, which it already has.
    if (n <= s.capacity() && n <= 16 && short_ascii(p, n)) {
      s.resize_and_overwrite(n, [p, n](char* dst, std::size_t) {
        copy_bytes(dst, p, n);
        return n;
      });
      return p + n;
    }
    return get_text_slow(p, n, s);
  }

  const std::uint8_t* get(const std::uint8_t* p, ClientToken& t) {
    if (remaining(p) < t.size()) return fail(WireFormatError::TruncatedInput);
    std::memcpy(t.data(), p, t.size());
    return p + t.size();
  }

  template <class T>
  const std::uint8_t* get(const std::uint8_t* p, std::optional<T>& o) {
    if (p == end_) return fail(WireFormatError::TruncatedInput);
    const std::uint8_t tag = *p;
    if (tag == 0) {
      o.reset();
      return p + 1;
    }
    if (tag != 1) return fail(WireFormatError::InvalidOptionTag);
    // A failure further in leaves the optional engaged with a partly read value; decode_variant
    // drops the whole message then.
    return get(p + 1, o.emplace());
  }

  template <WireEnum E>
  const std::uint8_t* get(const std::uint8_t* p, E& e) {
    std::uint32_t index = 0;
    p = get(p, index);
    if (p == nullptr) return nullptr;
    // Checked before the cast; enumerators are taken to run from 0 to kEnumSize - 1 without gaps.
    if (index >= kEnumSize<E>) return fail(WireFormatError::InvalidVariant);
    e = static_cast<E>(index);
    return p;
  }

  // Raw bytes: the count can be checked against the input before any allocation.
  const std::uint8_t* get(const std::uint8_t* p, std::vector<std::uint8_t>& v) {
    std::uint64_t count = 0;
    p = get(p, count);
    if (p == nullptr) return nullptr;
    if (count > remaining(p)) return fail(WireFormatError::TruncatedInput);
    v.assign(p, p + count);
    return p + count;
  }

  template <class T>
  const std::uint8_t* get(const std::uint8_t* p, std::vector<T>& v) {
    std::uint64_t count = 0;
    p = get(p, count);
    if (p == nullptr) return nullptr;
    v.clear();
    // Every element takes at least one input byte, so a count above what is
    // left cannot be honest: reserve nothing then, and never more than the cap.
    if (count <= remaining(p)) {
      v.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(count, kListReserveCap / sizeof(T))));
    }
    // Elements are read in place and the loop ends at the first failure, so an oversized count
    // stops with TruncatedInput once the input is used up.
    for (std::uint64_t i = 0; i < count && p != nullptr; ++i) p = get(p, v.emplace_back());
    return p;
  }

  template <Described T>
  const std::uint8_t* get(const std::uint8_t* p, T& record) {
    describe::for_each_field<T>([&](const auto& f) {
      // The walk over the fields cannot be broken off, so after a failure the remaining fields are
      // skipped and the first error is kept.
      if (p != nullptr) p = get(p, record.*(f.member));
    });
    return p;
  }

 private:
  std::size_t remaining(const std::uint8_t* p) const { return static_cast<std::size_t>(end_ - p); }

  std::nullptr_t fail(WireFormatError e) {
    err_ = e;
    return nullptr;
  }

  [[gnu::noinline]] const std::uint8_t* get_text_slow(const std::uint8_t* p, std::size_t n,
                                                      std::string& s) {
    if (!runtime::is_valid_utf8({p, n})) return fail(WireFormatError::InvalidText);
    // libstdc++ 12 hands the grown capacity, not n, to the callback: use n.
    s.resize_and_overwrite(n, [p, n](char* dst, std::size_t) {
      copy_bytes(dst, p, n);
      return n;
    });
    return p + n;
  }

  static std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    return w;
  }

  // Most names are short ASCII: recognise them from one or two word loads,
  // without a call. False means "check properly", not "invalid".
  bool short_ascii(const std::uint8_t* p, std::size_t n) const {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    // Two loads that may overlap cover the text: for n = 11 they take bytes 0 to 7 and 3 to 10.
    if (n >= 8 && n <= 16) return ((load64(p) | load64(p + n - 8)) & kHighBits) == 0;
    if (n < 8 && remaining(p) >= 8) {
      // For n = 3 the mask is FFFFFF, which on a little-endian machine keeps the first three
      // bytes. n = 0 is separate because shifting a 64-bit value by 64 is undefined.
      const std::uint64_t mask = n == 0 ? 0 : ~0ull >> (64 - 8 * n);
      return (load64(p) & mask & kHighBits) == 0;  // the bytes after the text are ignored
    }
    return false;
  }

  // memcpy for the short texts that dominate, without a library call.
  static void copy_bytes(char* dst, const std::uint8_t* src, std::size_t n) {
    if (n >= 8 && n <= 16) {
      const std::uint64_t a = load64(src);
      const std::uint64_t b = load64(src + n - 8);
      std::memcpy(dst, &a, 8);
      std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      std::uint32_t a = 0;
      std::uint32_t b = 0;
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + n - 4, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + n - 4, &b, 4);
    } else if (n > 16) {
      std::memcpy(dst, src, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(src[i]);
    }
  }

  // The whole byte limit is inside the input: no end checks needed.
  template <class U>
  const std::uint8_t* varint_unchecked(const std::uint8_t* p, U& v) {
    std::uint64_t acc = 0;
    for (int i = 0; i < kVarintBytes<U> - 1; ++i) {
      const std::uint64_t b = p[i];
      acc |= (b & 0x7f) << (7 * i);
      if (b < 0x80) {
        v = static_cast<U>(acc);
        return p + i + 1;
      }
    }
    constexpr int last = kVarintBytes<U> - 1;
    if (p[last] > kLastByteMax<U>) return fail(WireFormatError::IntegerTooLong);
    acc |= static_cast<std::uint64_t>(p[last]) << (7 * last);
    v = static_cast<U>(acc);
    return p + last + 1;
  }

  // Used near the end of the input, so the end is checked before each byte; 80 with nothing after
  // it gives TruncatedInput.
  template <class U>
  const std::uint8_t* varint_slow(const std::uint8_t* p, U& v) {
    std::uint64_t acc = 0;
    for (int i = 0; i < kVarintBytes<U>; ++i) {
      if (p == end_) return fail(WireFormatError::TruncatedInput);
      const std::uint8_t b = *p++;
      if (i == kVarintBytes<U> - 1) {
        if (b > kLastByteMax<U>) return fail(WireFormatError::IntegerTooLong);
        acc |= static_cast<std::uint64_t>(b) << (7 * i);
        break;
      }
      acc |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    v = static_cast<U>(acc);
    return p;
  }

  const std::uint8_t* end_;
  WireFormatError err_ = WireFormatError::TruncatedInput;
};

// Flattened: inlining the string set-up into each element loop roughly halves
// the cost of lists of small records.
template <class Variant, std::size_t I>
[[gnu::flatten]] const std::uint8_t* decode_alternative(Reader& r, const std::uint8_t* p,
                                                        Variant& out) {
  return r.get(p, out.template emplace<I>());
}

template <class Variant, std::size_t... I>
constexpr auto decode_table(std::index_sequence<I...>) {
  using Fn = const std::uint8_t* (*)(Reader&, const std::uint8_t*, Variant&);
  return std::array<Fn, sizeof...(I)>{&decode_alternative<Variant, I>...};
}

template <class Variant>
std::expected<Variant, CodecError> decode_variant(std::span<const std::uint8_t> body) {
  static constexpr auto table =
      decode_table<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
  Reader r(body.data() + body.size());
  std::uint32_t index = 0;
  const std::uint8_t* p = r.get(body.data(), index);
  if (p == nullptr) return std::unexpected(CodecError::decode(r.error()));
  // Must come before the table lookup, which does no bounds check.
  if (index >= table.size())
    return std::unexpected(CodecError::decode(WireFormatError::InvalidVariant));
  Variant msg;
  // The returned position is compared with nullptr alone, so bytes after the last field are
  // accepted and ignored.
  if (table[index](r, p, msg) == nullptr) return std::unexpected(CodecError::decode(r.error()));
  return msg;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CodecError> encode_message(const ClientMessage& msg) {
  return encode_variant(msg);
}

std::expected<std::vector<std::uint8_t>, CodecError> encode_message(const ServerMessage& msg) {
  return encode_variant(msg);
}

template <>
std::expected<ClientMessage, CodecError> decode_message<ClientMessage>(
    std::span<const std::uint8_t> body) {
  return decode_variant<ClientMessage>(body);
}

template <>
std::expected<ServerMessage, CodecError> decode_message<ServerMessage>(
    std::span<const std::uint8_t> body) {
  return decode_variant<ServerMessage>(body);
}

}  // namespace vl::protocol
