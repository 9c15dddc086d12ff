/*
 * Builds, reads and rewrites voice datagrams, with the integers in little-endian order on any
 * host. Sizes are checked before a byte is read or written, so a refused call leaves its buffers
 * as they were. A client fills a datagram with build_client_datagram, the relay reads its header
 * and turns it into the server form in place, and parse_server_datagram takes that apart.
 */
#include "vl/protocol/voice.hpp"

#include <cstring>

namespace vl::protocol {
namespace {

template <class U>
void store_le(std::uint8_t* out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class U>
U load_le(const std::uint8_t* in) {
  U v = 0;
  // Widened to U before shifting, since in[i] would otherwise be an int, too narrow for the upper
  // bytes of a 64-bit value.
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(in[i]) << (8 * i));
  return v;
}

}  // namespace

std::optional<std::size_t> build_client_datagram(std::span<std::uint8_t> out,
                                                 std::uint64_t voice_token, std::uint32_t seq,
                                                 std::span<const std::uint8_t> packet) {
  const std::size_t len = kClientVoiceHeader + packet.size();
  // At most 1500 - 12 = 1488 payload bytes.
  if (packet.size() > kMaxVoicePayload || len > out.size()) return std::nullopt;
  store_le(out.data(), voice_token);
  store_le(out.data() + 8, seq);
  if (!packet.empty()) std::memcpy(out.data() + kClientVoiceHeader, packet.data(), packet.size());
  return len;
}

std::expected<VoicePacket, CodecError> parse_server_datagram(
    std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kServerVoiceHeader) {
    return std::unexpected(CodecError::frame_too_short(kServerVoiceHeader, datagram.size()));
  }
  VoicePacket packet;
  packet.sender_id = load_le<std::uint32_t>(datagram.data());
  packet.seq = load_le<std::uint32_t>(datagram.data() + 4);
  // A datagram of exactly 8 bytes gives an empty payload.
  packet.payload.assign(datagram.begin() + kServerVoiceHeader, datagram.end());
  return packet;
}

std::optional<ClientVoiceHeader> parse_client_header(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kClientVoiceHeader) return std::nullopt;
  return ClientVoiceHeader{.voice_token = load_le<std::uint64_t>(datagram.data()),
                           .seq = load_le<std::uint32_t>(datagram.data() + 8)};
}

std::optional<std::span<std::uint8_t>> rewrite_for_relay(std::span<std::uint8_t> datagram,
                                                         std::uint32_t sender_id) {
  if (datagram.size() < kClientVoiceHeader) return std::nullopt;
  std::uint8_t* d = datagram.data();
  // Read first, because the payload is about to move onto bytes 8 to 11.
  const std::uint32_t seq = load_le<std::uint32_t>(d + 8);
  // Payload moves 4 bytes towards the front: overlapping, hence memmove.
  std::memmove(d + kServerVoiceHeader, d + kClientVoiceHeader,
               datagram.size() - kClientVoiceHeader);
  store_le(d, sender_id);
  store_le(d + 4, seq);
  // 112 bytes come back as 108.
  return datagram.first(datagram.size() - (kClientVoiceHeader - kServerVoiceHeader));
}

}  // namespace vl::protocol
