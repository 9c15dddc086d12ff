#pragma once
// Shared check of the two message fuzzers: whatever decodes must encode and
// decode back to the same message, and print.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "vl/protocol/codec.hpp"
#include "vl/protocol/format.hpp"
#include "vl/runtime/detail/utf8.hpp"

namespace vl::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

template <class Message>
void decode_round_trip(std::span<const std::uint8_t> data) {
  // The vector and scalar UTF-8 checks must agree on any bytes.
  if (runtime::detail::utf8_simd_available()) {
    check(runtime::detail::utf8_valid_simd(data.data(), data.size()) ==
          runtime::detail::utf8_valid_scalar(data.data(), data.size()));
  }

  auto msg = protocol::decode_message<Message>(data);
  if (!msg) {
    check(msg.error().kind == protocol::CodecError::Kind::Decode);
    check(!msg.error().message().empty());
    return;
  }
  auto bytes = protocol::encode_message(*msg);
  check(bytes.has_value());
  // The encoder writes the shortest forms, so it never writes more than it read.
  check(bytes->size() <= data.size());
  auto again = protocol::decode_message<Message>(*bytes);
  check(again.has_value());
  check(*again == *msg);
  auto bytes_again = protocol::encode_message(*again);
  check(bytes_again.has_value() && *bytes_again == *bytes);
  check(!protocol::textual(*msg).empty());
}

}  // namespace vl::fuzz
