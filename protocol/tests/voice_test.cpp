/*
 * Follows a voice packet from build_client_datagram through rewrite_for_relay to
 * parse_server_datagram and pins the bytes at each stage. The client form has a 12-byte header,
 * the relayed form an 8-byte one, both little-endian. The other tests probe the largest payload,
 * small buffers and truncated datagrams.
 */
#include "vl/protocol/voice.hpp"

#include <gtest/gtest.h>

#include <array>

#include "support/hex.hpp"

namespace vl::protocol {
namespace {

using test::hex;
using test::to_hex;

TEST(Voice, ClientDatagramAndItsRelayedForm) {
  std::array<std::uint8_t, kMaxVoiceDatagram> buf{};
  const auto packet = hex("AA BB");
  // 12 header bytes and 2 payload bytes make the 14 expected below.
  const auto len = build_client_datagram(buf, 0x0102030405060708ull, 1, packet);
  ASSERT_EQ(len, 14u);
  std::vector<std::uint8_t> datagram(buf.begin(), buf.begin() + 14);
  EXPECT_EQ(to_hex(datagram), "08 07 06 05 04 03 02 01 01 00 00 00 AA BB");

  EXPECT_EQ(parse_client_header(datagram), (ClientVoiceHeader{0x0102030405060708ull, 1}));
  // The first 8 bytes give way to the 4-byte value 5, so 14 bytes become 10; the second header
  // field and the payload keep their bytes.
  auto relayed = rewrite_for_relay(datagram, 5);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(to_hex({relayed->begin(), relayed->end()}), "05 00 00 00 01 00 00 00 AA BB");

  auto parsed = parse_server_datagram(*relayed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (VoicePacket{hex("AA BB"), 5, 1}));
}

TEST(Voice, SizeLimits) {
  std::array<std::uint8_t, kMaxVoiceDatagram> buf{};
  const std::vector<std::uint8_t> largest(kMaxVoicePayload, 0x11);
  EXPECT_EQ(build_client_datagram(buf, 1, 2, largest), kMaxVoiceDatagram);
  const std::vector<std::uint8_t> too_large(kMaxVoicePayload + 1, 0x22);
  EXPECT_EQ(build_client_datagram(buf, 1, 2, too_large), std::nullopt);
  // The buffer still holds 0x11 from the accepted packet; the refused one is made of 0x22, so a
  // stray write would show.
  EXPECT_EQ(buf[kClientVoiceHeader], 0x11) << "a refused packet writes nothing";
  // 13 bytes are one short of 12 + 2, yet enough for a header with an empty payload.
  std::array<std::uint8_t, 13> small{};
  EXPECT_EQ(build_client_datagram(small, 1, 2, hex("AA BB")), std::nullopt);
  EXPECT_EQ(build_client_datagram(small, 1, 2, {}), kClientVoiceHeader);
}

TEST(Voice, ShortDatagrams) {
  struct Case {
    std::size_t length;
    bool relayed;   // the relay takes 12 bytes and more
    bool received;  // the client takes 8 bytes and more
  };
  // The lengths sit on both sides of each limit: 7 and 8, 11 and 12.
  const Case cases[] = {
      {0, false, false}, {7, false, false}, {8, false, true}, {11, false, true}, {12, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> d(c.length, 0x01);
    EXPECT_EQ(parse_client_header(d).has_value(), c.relayed);
    // The rewrite works on a copy because d is compared with it and parsed again below.
    auto copy = d;
    auto relayed = rewrite_for_relay(copy, 9);
    EXPECT_EQ(relayed.has_value(), c.relayed);
    if (relayed) {
      EXPECT_EQ(relayed->size(), 8u) << "a header-only datagram is still passed on";
    } else {
      EXPECT_EQ(copy, d) << "a dropped datagram is left as it was";
    }
    auto parsed = parse_server_datagram(d);
    EXPECT_EQ(parsed.has_value(), c.received);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), CodecError::frame_too_short(8, c.length));
    } else if (c.length == 8) {
      EXPECT_TRUE(parsed->payload.empty());
    }
  }
  EXPECT_EQ(parse_server_datagram(hex("01 02 03 04 05")).error().message(),
            "frame too short: need 8 bytes, got 5");
}

}  // namespace
}  // namespace vl::protocol
