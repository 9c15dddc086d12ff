#pragma once
// The compact binary encoding of control messages: a varint variant index,
// then the variant's fields in order; integers above 8 bits as LEB128 varints.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vl/protocol/codec_error.hpp"
#include "vl/protocol/records.hpp"

namespace vl::protocol {

// A declared list count reserves at most this many bytes of elements up front.
inline constexpr std::size_t kListReserveCap = 1048576;

// Returns exactly the encoding of the message. Fails only with Encode when
// memory runs out.
std::expected<std::vector<std::uint8_t>, CodecError> encode_message(const ClientMessage& msg);
std::expected<std::vector<std::uint8_t>, CodecError> encode_message(const ServerMessage& msg);

// Decodes one message of the named type (ClientMessage or ServerMessage) from
// the start of `body`; bytes after it are ignored. Fails with Decode carrying
// the first WireFormatError met.
template <class Message>
std::expected<Message, CodecError> decode_message(std::span<const std::uint8_t> body);

template <>
std::expected<ClientMessage, CodecError> decode_message<ClientMessage>(
    std::span<const std::uint8_t> body);
template <>
std::expected<ServerMessage, CodecError> decode_message<ServerMessage>(
    std::span<const std::uint8_t> body);

}  // namespace vl::protocol
