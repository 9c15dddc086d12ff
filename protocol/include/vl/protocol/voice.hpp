#pragma once
// Voice datagrams on UDP, beside the control connection.
//   client -> server: [voice_token u64 LE][seq u32 LE][opus packet]
//   server -> client: [sender_id u32 LE][seq u32 LE][opus packet]

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vl/protocol/codec_error.hpp"

namespace vl::protocol {

// The one voice frame format on both ends: 10 ms of mono audio at 48 kHz, one Opus packet
// per datagram.
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint16_t kChannels = 1;
inline constexpr std::size_t kFrameSamples = 480;

// Largest voice datagram either side sends; receive buffers have this size too.
inline constexpr std::size_t kMaxVoiceDatagram = 1500;
// Header of a client-to-server datagram: voice token and sequence number.
inline constexpr std::size_t kClientVoiceHeader = 12;
// Header of a server-to-client datagram: sender user id and sequence number.
inline constexpr std::size_t kServerVoiceHeader = 8;
// Largest Opus packet that fits a client datagram.
inline constexpr std::size_t kMaxVoicePayload = kMaxVoiceDatagram - kClientVoiceHeader;

// One received voice packet, as it reaches the engine and the mixer.
struct VoicePacket {
  std::vector<std::uint8_t> payload;
  std::uint32_t sender_id = 0;
  std::uint32_t seq = 0;
  friend bool operator==(const VoicePacket&, const VoicePacket&) = default;
};

// The header of a client-to-server datagram, as the relay reads it.
struct ClientVoiceHeader {
  std::uint64_t voice_token = 0;
  std::uint32_t seq = 0;
  friend bool operator==(const ClientVoiceHeader&, const ClientVoiceHeader&) = default;
};

// Writes a client-to-server datagram for `packet` at the start of `out`.
// Returns its length (12 + P), or nullopt when it would exceed kMaxVoiceDatagram
// or `out`; nothing is written then.
std::optional<std::size_t> build_client_datagram(std::span<std::uint8_t> out,
                                                 std::uint64_t voice_token, std::uint32_t seq,
                                                 std::span<const std::uint8_t> packet);

// Parses a server-to-client datagram (payload copied). Fails with
// FrameTooShort { need: 8, got: n } when it is shorter than its header.
std::expected<VoicePacket, CodecError> parse_server_datagram(
    std::span<const std::uint8_t> datagram);

// Reads the header of a client-to-server datagram; nullopt when shorter than 12 bytes.
std::optional<ClientVoiceHeader> parse_client_header(std::span<const std::uint8_t> datagram);

// Rewrites a client-to-server datagram in place into the server-to-client form
// for `sender_id` and returns the rewritten datagram (4 bytes shorter, the
// front of `datagram`); nullopt, with nothing changed, when shorter than 12 bytes.
std::optional<std::span<std::uint8_t>> rewrite_for_relay(std::span<std::uint8_t> datagram,
                                                         std::uint32_t sender_id);

}  // namespace vl::protocol
