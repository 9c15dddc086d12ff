/*
 * Checks the codec against fixed byte strings in both directions, against malformed bodies and
 * oversized counts, and with random messages, then checks the text of its errors. The tables of
 * cases pin the format itself: variant indexes, field order and number forms, so a failure there
 * means that the bytes on the wire have changed. The global operator new and delete are replaced
 * for the whole test program to track heap use, which the list-count test reads around its decode
 * calls.
 */
#include "vl/protocol/codec.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/hex.hpp"
#include "support/random_messages.hpp"
#include "vl/protocol/format.hpp"

// Counts live heap bytes so the list-reservation cap can be observed.
namespace {
// Bytes requested and not yet freed, without the header that operator new adds to each block.
std::atomic<std::size_t> g_live{0};
// Highest g_live since the last reset; a test sets it to the current g_live before the step it
// measures.
std::atomic<std::size_t> g_peak{0};
}  // namespace

// Puts the size in a header in front of the block so that operator delete can subtract it again.
// The header is as large as max_align_t, which keeps the returned address aligned for ordinary
// types.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + sizeof(std::max_align_t));
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::size_t live = g_live += n;
  std::size_t peak = g_peak.load();
  // On failure compare_exchange_weak loads the current g_peak into peak, so the loop ends once
  // that is at least live or the store has succeeded.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + sizeof(std::max_align_t);
}
// Steps back over the header to the address malloc gave; freeing p itself would be invalid.
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - sizeof(std::max_align_t);
  g_live -= *static_cast<std::size_t*>(base);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace vl::protocol {
namespace {

using test::hex;
using test::to_hex;

ClientToken token_0_to_15() {
  ClientToken t{};
  for (std::uint8_t i = 0; i < 16; ++i) t[i] = i;
  return t;
}

// One message with its exact encoding in hex, used in both directions; what names the case in a
// failure.
struct ClientCase {
  const char* what;
  ClientMessage msg;
  const char* bytes;
};

struct ServerCase {
  const char* what;
  ServerMessage msg;
  const char* bytes;
};

// Encodes each message, compares the bytes, then decodes them and compares the messages. The bytes
// matter on their own: a mistake made the same way in writing and reading would survive a round
// trip.
TEST(Codec, ClientMessagesEncodeToKnownBytesAndBack) {
  // Kick has index 16 and 300 is AC 02, giving 10 AC 02. 65535 as a 16-bit number becomes FF FF
  // 03: two groups of seven bits, then the two bits left. An absent option is 00 and a present one
  // is 01 followed by its value.
  const ClientCase cases[] = {
      {"goodbye is its index alone", client::Goodbye{}, "03"},
      {"join channel", client::JoinChannel{2}, "01 02"},
      {"presence enum", client::SetPresence{Presence::Dnd}, "05 02"},
      {"two-byte varint", client::Kick{300}, "10 AC 02"},
      {"absent option", client::FetchHistory{1, std::nullopt, 50}, "09 01 00 32"},
      {"largest u16", client::FetchHistory{0, std::nullopt, 65535}, "09 00 00 FF FF 03"},
      {"present option and text", client::PostMessage{1, 5, "hi"}, "08 01 01 05 02 68 69"},
      {"largest u32", client::Ban{0xFFFFFFFF}, "11 FF FF FF FF 0F"},
      {"hello", client::Hello{4, token_0_to_15(), "Ann", std::nullopt, std::nullopt},
       "00 04 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 03 41 6E 6E 00 00"},
      {"hello with account and admin token", client::Hello{4, token_0_to_15(), "", 1, "k"},
       "00 04 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 00 01 01 01 01 6B"},
      {"id list is count and raw bytes", client::ReorderChannels{{3, 1, 3}}, "0F 03 03 01 03"},
      {"create threaded", client::CreateChannel{"ab", ChannelKind::Threaded}, "0C 02 61 62 01"},
      {"echo on", client::SetEcho{true}, "04 01"},
      {"echo off", client::SetEcho{false}, "04 00"},
      {"ping", client::Ping{300}, "02 AC 02"},
      {"presence online", client::SetPresence{Presence::Online}, "05 00"},
      {"presence afk", client::SetPresence{Presence::Afk}, "05 01"},
      {"subscribe", client::SubscribeChat{7}, "06 07"},
      {"unsubscribe", client::UnsubscribeChat{8}, "07 08"},
      {"post without parent", client::PostMessage{2, std::nullopt, "a"}, "08 02 00 01 61"},
      {"history before a message", client::FetchHistory{3, 200, 20}, "09 03 01 C8 01 14"},
      {"edit message", client::EditMessage{300, "ok"}, "0A AC 02 02 6F 6B"},
      {"delete message", client::DeleteMessage{1000}, "0B E8 07"},
      {"create voice", client::CreateChannel{"v", ChannelKind::Voice}, "0C 01 76 00"},
      {"edit channel", client::EditChannel{4, "Zz", ChannelKind::Threaded}, "0D 04 02 5A 7A 01"},
      {"delete channel", client::DeleteChannel{9}, "0E 09"},
      {"empty id list", client::ReorderChannels{{}}, "0F 00"},
      {"hello with a two-byte character", client::Hello{4, {}, "\xC3\xA4", 300, std::nullopt},
       "00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 C3 A4 01 AC 02 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = encode_message(c.msg);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(to_hex(*bytes), to_hex(hex(c.bytes)));
    auto back = decode_message<ClientMessage>(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(Codec, ServerMessagesEncodeToKnownBytesAndBack) {
  // Channel ids are single raw bytes, so 200 in the reordered list is C8, while a varint 200 takes
  // C8 01; kNoChannel shows as FF. 2^63 needs ten bytes: nine empty groups of seven bits, then 01
  // for bit 63. 5051 is BB 27, from 3B with the top bit set and 5051 >> 7 = 39.
  const ServerCase cases[] = {
      {"2^63", server::Pong{1ull << 63}, "04 80 80 80 80 80 80 80 80 80 01"},
      {"largest u64", server::Pong{~0ull}, "04 FF FF FF FF FF FF FF FF FF 01"},
      {"error", server::Error{ErrorCode::UnknownChannel, "x"}, "05 01 01 78"},
      {"server full decodes like any code", server::Error{ErrorCode::ServerFull, ""}, "05 04 00"},
      {"user in no channel", server::UserJoined{UserInfo{7, "a", 1, kNoChannel, Presence::Afk, {}}},
       "02 07 01 61 01 FF 01 00"},
      {"reordered ids kept as sent", server::ChannelsReordered{{9, 9, 200}}, "0E 03 09 09 C8"},
      {"welcome",
       server::Welcome{
           Identity{1, "a", 2, 3},
           Role::Admin,
           128,
           5051,
           {Channel{0, "g", ChannelKind::Voice}, Channel{1, "c", ChannelKind::Threaded}}},
       "00 01 01 61 02 01 03 01 80 01 BB 27 02 00 01 67 00 01 01 63 01"},
      {"history",
       server::MessageHistory{
           2, {ChatMessage{1, 2, std::nullopt, 3, "u", "b", 4, 5, std::nullopt}}, true},
       "07 02 01 01 02 00 03 01 75 01 62 04 01 05 00 01"},
      {"kicked", server::Kicked{"bye"}, "0F 03 62 79 65"},
      {"member without account or channels",
       server::Welcome{Identity{300, "Bo", 65535, std::nullopt}, Role::Member, 0, 0, {}},
       "00 AC 02 02 42 6F FF FF 03 00 00 00 00 00"},
      {"channel state",
       server::ChannelState{3,
                            {UserInfo{300, "Al", 7, 3, Presence::Dnd, 9},
                             UserInfo{5, "", 0, kNoChannel, Presence::Online, std::nullopt}}},
       "01 03 02 AC 02 02 41 6C 07 03 02 01 09 05 00 00 FF 00 00"},
      {"empty channel state", server::ChannelState{4, {}}, "01 04 00"},
      {"user left", server::UserLeft{300, 2}, "03 AC 02 02"},
      {"pong zero", server::Pong{0}, "04 00"},
      {"version mismatch", server::Error{ErrorCode::ProtocolVersionMismatch, "v"}, "05 00 01 76"},
      {"not authenticated", server::Error{ErrorCode::NotAuthenticated, ""}, "05 02 00"},
      {"protocol error", server::Error{ErrorCode::ProtocolError, ""}, "05 03 00"},
      {"presence changed", server::PresenceChanged{9, Presence::Afk}, "06 09 01"},
      {"empty history", server::MessageHistory{9, {}, false}, "07 09 00 00"},
      {"posted",
       server::MessagePosted{ChatMessage{300, 1, 7, 42, "Ann", "hi", 1000, std::nullopt, 2000}},
       "08 AC 02 01 01 07 2A 03 41 6E 6E 02 68 69 E8 07 00 01 D0 0F"},
      {"edited", server::MessageEdited{300, 2, "new", 1ull << 35},
       "09 AC 02 02 03 6E 65 77 80 80 80 80 80 01"},
      {"deleted", server::MessageDeleted{1000, 4, 300}, "0A E8 07 04 AC 02"},
      {"channel created", server::ChannelCreated{Channel{5, "Talk", ChannelKind::Voice}},
       "0B 05 04 54 61 6C 6B 00"},
      {"channel edited", server::ChannelEdited{Channel{6, "Log", ChannelKind::Threaded}},
       "0C 06 03 4C 6F 67 01"},
      {"channel deleted", server::ChannelDeleted{7}, "0D 07"},
      {"empty reorder", server::ChannelsReordered{{}}, "0E 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = encode_message(c.msg);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(to_hex(*bytes), to_hex(hex(c.bytes)));
    auto back = decode_message<ServerMessage>(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.msg);
  }
}

// Fixes what the decoder tolerates: leftover bytes after the message and varints longer than
// necessary. Writer produces neither, so this goes one way, from bytes to message.
TEST(Codec, DecoderAcceptsTrailingBytesAndLongerForms) {
  // 81 00 is 1 + 0 * 128 = 1, the index of JoinChannel, and 82 00 is 2 in the same way.
  const ClientCase cases[] = {
      {"trailing bytes ignored", client::Goodbye{}, "03 FF FF"},
      {"index in a longer form", client::JoinChannel{2}, "81 00 02"},
      {"zero in two bytes", client::Kick{0}, "10 80 00"},
      {"u16 last byte at its maximum", client::FetchHistory{0, std::nullopt, 65535},
       "09 00 00 FF FF 03"},
      {"enum index in a longer form", client::SetPresence{Presence::Dnd}, "05 82 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto msg = decode_message<ClientMessage>(hex(c.bytes));
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(*msg, c.msg);
  }
}

// A body that must be refused, with the exact error; decoding stops at the first failure, so that
// one is reported.
struct RefusalCase {
  const char* what;
  bool server;  // decode as ServerMessage
  const char* bytes;
  WireFormatError error;
};

// Each WireFormatError value appears at least once, with several limits tested one step beyond the
// last valid value, such as client index 18 when 0 to 17 exist.
TEST(Codec, DecoderRefusesMalformedBodies) {
  using W = WireFormatError;
  // The fifth byte of a 32-bit varint has four usable bits, so 10 in FF FF FF FF 10 is too much.
  // In 09 01 00 FF FF 04 the third byte of a 16-bit number may be 3 at most. The last case claims
  // two users, holds one in full and just the id of the second, which shows that an error inside a
  // list reaches the caller.
  const RefusalCase cases[] = {
      {"empty body", false, "", W::TruncatedInput},
      {"empty server body", true, "", W::TruncatedInput},
      {"missing field", false, "01", W::TruncatedInput},
      {"varint cut short", false, "10 80", W::TruncatedInput},
      {"text longer than the body", false, "08 01 00 05 68 69", W::TruncatedInput},
      {"token of 15 bytes", false, "00 04 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E",
       W::TruncatedInput},
      {"bool 2", false, "04 02", W::InvalidBool},
      {"option tag 2", false, "08 01 02", W::InvalidOptionTag},
      {"bad utf-8", false, "08 01 00 02 C3 28", W::InvalidText},
      {"surrogate", false, "0C 03 ED A0 80 00", W::InvalidText},
      {"client index 18", false, "12", W::InvalidVariant},
      {"server index 16", true, "10", W::InvalidVariant},
      {"presence 3", false, "05 03", W::InvalidVariant},
      {"channel kind 2", false, "0C 01 61 02", W::InvalidVariant},
      {"error code 5", true, "05 05 00", W::InvalidVariant},
      {"role 2", true, "00 01 00 00 00 02", W::InvalidVariant},
      {"u16 third byte 04", false, "09 01 00 FF FF 04", W::IntegerTooLong},
      {"u32 fifth byte 10", false, "10 FF FF FF FF 10", W::IntegerTooLong},
      {"u64 tenth byte 02", false, "02 FF FF FF FF FF FF FF FF FF 02", W::IntegerTooLong},
      {"u64 tenth byte continues", false, "02 80 80 80 80 80 80 80 80 80 81", W::IntegerTooLong},
      {"index beyond 5 bytes", false, "80 80 80 80 80 00", W::IntegerTooLong},
      {"list element fails", true, "01 00 02 07 01 61 01 FF 01 00 07", W::TruncatedInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto body = hex(c.bytes);
    const auto err = c.server ? decode_message<ServerMessage>(body).error()
                              : decode_message<ClientMessage>(body).error();
    EXPECT_EQ(err, CodecError::decode(c.error)) << err.textual();
  }
}

// C0 84 3D is 64 + 4 * 128 + 61 * 16384 = 1000000. The three parts cover a count above the bytes
// left, a count the input could hold with a bad first user, and one whose users decode until the
// input ends.
TEST(Codec, HostileListCountReservesAtMostOneMebibyte) {
  // ChannelState claiming 1000000 users, of which two follow.
  auto body = hex("01 03 C0 84 3D");
  const auto user = hex("07 01 61 01 FF 01 00");
  body.insert(body.end(), user.begin(), user.end());
  body.insert(body.end(), user.begin(), user.end());

  const std::size_t before = g_live.load();
  // Resetting the peak leaves out everything allocated earlier, so the difference below belongs to
  // the decode call.
  g_peak = before;
  auto msg = decode_message<ServerMessage>(body);
  const std::size_t peak = g_peak.load() - before;
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error(), CodecError::decode(WireFormatError::TruncatedInput));
  EXPECT_LE(peak, kListReserveCap);

  // A count the input could hold is trusted only up to the cap: the first user is refused,
  // so nothing beyond the reservation is ever allocated.
  std::vector<std::uint8_t> big = hex("01 03 C0 84 3D 07 01 61 01 FF 05");
  // The zeros make the remaining input longer than the count, which switches the reservation on;
  // the bad presence 05 in the first user then stops the decoding.
  big.resize(big.size() + 1000000, 0);
  g_peak = g_live.load();
  const std::size_t before_big = g_live.load();
  auto refused = decode_message<ServerMessage>(big);
  const std::size_t peak_big = g_peak.load() - before_big;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CodecError::decode(WireFormatError::InvalidVariant));
  EXPECT_LE(peak_big, kListReserveCap);

  // Each zero-filled user takes 6 bytes, so the input runs out after 166666 of them; the list
  // grows as they decode, never to the million the count claims.
  std::vector<std::uint8_t> zeros = hex("01 03 C0 84 3D");
  zeros.resize(zeros.size() + 1000000, 0);
  g_peak = g_live.load();
  const std::size_t before_zeros = g_live.load();
  auto all = decode_message<ServerMessage>(zeros);
  const std::size_t peak_zeros = g_peak.load() - before_zeros;
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), CodecError::decode(WireFormatError::TruncatedInput));
  // While a vector grows, its old and new storage are live together, so the peak lies above the
  // size of the list itself; half the claimed total leaves room for that.
  EXPECT_LT(peak_zeros, 1000000 * sizeof(UserInfo) / 2);
}

TEST(Codec, RandomRoundTripOfEveryVariant) {
  test::RandomValues random(20261216);
  for (int round = 0; round < 200; ++round) {
    for (std::size_t i = 0; i < std::variant_size_v<ClientMessage>; ++i) {
      const auto msg = random.message<ClientMessage>(i);
      auto bytes = encode_message(msg);
      ASSERT_TRUE(bytes);
      auto back = decode_message<ClientMessage>(*bytes);
      ASSERT_TRUE(back) << textual(msg) << ": " << back.error().message();
      ASSERT_EQ(*back, msg) << textual(msg);
    }
    for (std::size_t i = 0; i < std::variant_size_v<ServerMessage>; ++i) {
      const auto msg = random.message<ServerMessage>(i);
      auto bytes = encode_message(msg);
      ASSERT_TRUE(bytes);
      auto back = decode_message<ServerMessage>(*bytes);
      ASSERT_TRUE(back) << textual(msg) << ": " << back.error().message();
      ASSERT_EQ(*back, msg) << textual(msg);
      // Every prefix of a valid body is a truncated one.
      if (!bytes->empty()) {
        // Just the last byte is dropped. Whatever field it belongs to is then one byte short,
        // whether it ends a number, a text or a tag, so decoding reaches the end too early.
        const std::span<const std::uint8_t> cut(bytes->data(), bytes->size() - 1);
        auto partial = decode_message<ServerMessage>(cut);
        ASSERT_FALSE(partial) << textual(msg);
        EXPECT_EQ(partial.error(), CodecError::decode(WireFormatError::TruncatedInput));
      }
    }
  }
}

// message() and {} must agree, and {:?} must give the identifier form.
TEST(CodecError, DisplayAndTextualForms) {
  struct Case {
    CodecError error;
    const char* display;
    const char* textual;
  };
  const Case cases[] = {
      {CodecError::decode(WireFormatError::TruncatedInput), "decode: unexpected end of input",
       "Decode(TruncatedInput)"},
      {CodecError::decode(WireFormatError::InvalidText), "decode: text is not valid utf-8",
       "Decode(InvalidText)"},
      {CodecError::encode(EncodeError::OutOfMemory), "encode: out of memory",
       "Encode(OutOfMemory)"},
      {CodecError::frame_too_short(8, 5), "frame too short: need 8 bytes, got 5",
       "FrameTooShort { need: 8, got: 5 }"},
      {CodecError::buffer_too_small(10, 3), "buffer too small: need 10 bytes, got 3",
       "BufferTooSmall { need: 10, got: 3 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.textual);
  }
  EXPECT_EQ(fmt::format("{:?}", WireFormatError::IntegerTooLong), "IntegerTooLong");
}

}  // namespace
}  // namespace vl::protocol
