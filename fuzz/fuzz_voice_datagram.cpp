// Parses arbitrary datagrams as the client does, rewrites them as the relay
// does, and builds client datagrams around them; checks the three agree.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "vl/protocol/voice.hpp"

namespace {

using namespace vl::protocol;

// Aborts in every build type, unlike assert, which NDEBUG removes, so a broken property always
// ends the run as a crash the fuzzer records.
void check(bool ok) {
  if (!ok) std::abort();
}

// Widening each byte before the shift keeps a top byte of 0x80 or more out of int's sign bit.
// Bytes 01 02 00 00 give 513 on any host.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The empty case skips memcmp, whose pointers must not be null even for length 0.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void check_receive(std::span<const std::uint8_t> d) {
  auto parsed = parse_server_datagram(d);
  if (d.size() < kServerVoiceHeader) {
    check(!parsed && parsed.error() == CodecError::frame_too_short(kServerVoiceHeader, d.size()));
    return;
  }
  check(parsed.has_value());
  check(parsed->sender_id == le32(d.data()) && parsed->seq == le32(d.data() + 4));
  check(same(parsed->payload, d.subspan(kServerVoiceHeader)));
}

void check_relay(std::span<const std::uint8_t> d) {
  // The rewrite works inside its buffer, so it gets a copy and d stays as the reference.
  std::vector<std::uint8_t> copy(d.begin(), d.end());
  const auto header = parse_client_header(d);
  const auto relayed = rewrite_for_relay(copy, 0xA1B2C3D4u);
  check(header.has_value() == (d.size() >= kClientVoiceHeader));
  check(relayed.has_value() == header.has_value());
  // A refused rewrite must leave the buffer as it was.
  if (!relayed) {
    check(same(copy, d));
    return;
  }
  // A 4-byte sender id takes the place of the 8-byte token, so 20 bytes become 16.
  check(relayed->size() == d.size() - 4);
  auto parsed = parse_server_datagram(*relayed);
  check(parsed && parsed->sender_id == 0xA1B2C3D4u && parsed->seq == header->seq);
  check(same(parsed->payload, d.subspan(kClientVoiceHeader)));
}

void check_build(std::span<const std::uint8_t> packet) {
  std::array<std::uint8_t, kMaxVoiceDatagram> buf{};
  // Eight different token bytes make a swapped or lost byte show when the header is parsed back.
  const auto len = build_client_datagram(buf, 0x0102030405060708ull, 77, packet);
  check(len.has_value() == (packet.size() <= kMaxVoicePayload));
  if (!len) return;
  check(*len == kClientVoiceHeader + packet.size());
  const std::span<const std::uint8_t> datagram(buf.data(), *len);
  check(parse_client_header(datagram) == ClientVoiceHeader{0x0102030405060708ull, 77});
  check(same(datagram.subspan(kClientVoiceHeader), packet));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> d(data, size);
  check_receive(d);
  check_relay(d);
  check_build(d);
  return 0;
}
