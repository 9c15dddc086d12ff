// The client's frame reader and writer over the in-memory pipe: the ClientError each failure
// becomes, with its exact text.
#include "vl/client_core/framing.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_server.hpp"
#include "vl/protocol/codec.hpp"
#include "vl/protocol/memory_stream.hpp"

namespace vl::client_core {
namespace {

namespace proto = vl::protocol;
using test::Bytes;

// Low byte first, each cast keeping the bottom eight bits: 65537 becomes 1, 0, 1, 0.
Bytes le32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

// Builds the frame without write_frame, so the read tests do not depend on the writer. The message
// must be one that encodes, as the result is used unchecked.
Bytes frame_of(const proto::ServerMessage& msg) {
  auto body = proto::encode_message(msg);
  Bytes out = le32(static_cast<std::uint32_t>(body->size()));
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A case with a message expects success and its error text is not looked at; a case without one
// expects exactly that text.
struct ReadCase {
  std::string name;
  Bytes input;  // written by the peer, which then finishes its side
  std::optional<proto::ServerMessage> message;
  std::string error;            // display text when it fails
  std::size_t left_unread = 0;  // bytes the reader must not have taken
};

TEST(ClientFraming, ReadMapsEveryOutcome) {
  const proto::ServerMessage pong = proto::server::Pong{7};
  Bytes big_body(65536, 0);
  big_body[0] = 4;  // Pong, nonce 0; the rest is ignored
  // The byte counts in the errors start afresh for each part: a length of 5 followed by two body
  // bytes reports 2, not 6. The oversized case writes 14 bytes and leaves 10, since the reader
  // stops after the four-byte length.
  const std::vector<ReadCase> cases = {
      {"one frame", frame_of(pong), pong, "", 0},
      {"extra body bytes are ignored", concat(le32(3), {4, 7, 0xEE}), pong, "", 0},
      {"largest body is read", concat(le32(65536), big_body), proto::server::Pong{0}, "", 0},
      {"too large, body left unread", concat(le32(65537), Bytes(10, 0)), std::nullopt,
       "message too large: 65537 bytes", 10},
      {"empty body fails to decode", le32(0), std::nullopt,
       "codec: decode: unexpected end of input", 0},
      {"finished between frames",
       {},
       std::nullopt,
       "quic stream: read len: finished early after 0 bytes",
       0},
      {"finished inside the length",
       {5, 0},
       std::nullopt,
       "quic stream: read len: finished early after 2 bytes",
       0},
      {"finished inside the body", concat(le32(5), {4, 7}), std::nullopt,
       "quic stream: read body: finished early after 2 bytes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [ours, peer] = proto::make_memory_pipe(io.get_executor(), {.read_chunk = 3});
    // Checks inside the coroutine use EXPECT with explicit guards, because a fatal ASSERT expands
    // to a plain return, which a coroutine may not contain.
    ASSERT_TRUE(test::run(io, [&]() -> asio::awaitable<void> {
      // Writing ends before reading begins in this single coroutine, so the pipe must hold the
      // largest case, 4 + 65536 bytes, with nobody draining it.
      EXPECT_TRUE((co_await peer.write_all(c.input)).has_value());
      // Finishing first makes short inputs end in an error; otherwise the reader would wait for
      // bytes that never come.
      peer.finish();
      auto got = co_await client_core::read_frame(ours);
      if (c.message) {
        EXPECT_TRUE(got.has_value()) << got.error().message();
        if (got) {
          EXPECT_EQ(*got, *c.message);
        }
      } else {
        EXPECT_FALSE(got.has_value());
        if (!got) {
          EXPECT_EQ(got.error().message(), c.error);
        }
      }
      EXPECT_EQ(ours.available(), c.left_unread);
    }));
  }
}

// Runs three failures in a row over one pipe, so each step depends on how many bytes the previous
// one consumed.
TEST(ClientFraming, ErrorsKeepTheirVariant) {
  asio::io_context io;
  auto [ours, peer] = proto::make_memory_pipe(io.get_executor());
  ASSERT_TRUE(test::run(io, [&]() -> asio::awaitable<void> {
    (void)co_await peer.write_all(concat(le32(65537), le32(0)));
    auto too_large = co_await client_core::read_frame(ours);
    EXPECT_TRUE(too_large.error().is<ClientError::MessageTooLarge>());
    EXPECT_EQ(too_large.error().get<ClientError::MessageTooLarge>()->length, 65537u);

    // The oversized frame's four zero bytes are still queued. Left there, they would serve as the
    // next length, and the zero length written below would remain for the last read, giving a
    // codec error instead of the stream error.
    Bytes rest(4);
    (void)co_await ours.read_exact(rest);  // skip the rest of that frame
    (void)co_await peer.write_all(le32(0));
    auto codec = co_await client_core::read_frame(ours);
    EXPECT_TRUE(codec.error().is<ClientError::Codec>());
    EXPECT_EQ(codec.error().debug(), "Codec(Decode(TruncatedInput))");

    peer.finish();
    auto ended = co_await client_core::read_frame(ours);
    // Compares the variant's position, so adding or moving alternatives ahead of this one changes
    // the number.
    EXPECT_EQ(ended.error().index(), 4u);  // QuicStream
  }));
}

TEST(ClientFraming, WritesLengthThenBody) {
  asio::io_context io;
  auto [ours, peer] = proto::make_memory_pipe(io.get_executor());
  ASSERT_TRUE(test::run(io, [&]() -> asio::awaitable<void> {
    proto::ClientMessage msg = proto::client::PostMessage{1, 5, "hi"};
    auto r = co_await client_core::write_frame(ours, std::move(msg));
    EXPECT_TRUE(r.has_value());
    // Four length bytes plus a body of seven.
    Bytes got(11);
    EXPECT_TRUE((co_await peer.read_exact(got)).has_value());
    // The length 7 comes low byte first. The body is the message tag 8, the first field 1, a 1
    // marking the parent as present, the parent 5, the text length 2 and the text.
    EXPECT_EQ(got, (Bytes{7, 0, 0, 0, 0x08, 0x01, 0x01, 0x05, 0x02, 'h', 'i'}));
  }));
}

struct WriteCase {
  std::string name;
  std::size_t body_text = 0;              // PostMessage body length
  // Counts from the start of the stream, so the four length bytes are included.
  std::optional<std::size_t> fail_after;  // writes fail after this many bytes
  std::string error;                      // empty: success
  std::size_t written = 0;                // bytes the peer can read afterwards
};

// A text of 65530 gives a body of 65536, the largest allowed. With 10 characters, failing after 2
// bytes cuts the length, while failing after 6 lets the length and two body bytes through.
TEST(ClientFraming, WriteFailures) {
  // A PostMessage without parent encodes to 6 + text bytes (text length > 16383: 3-byte varint).
  const std::vector<WriteCase> cases = {
      {"largest frame is sent", 65530, std::nullopt, "", 4 + 65536},
      {"one byte over is refused unwritten", 65531, std::nullopt, "message too large: 65537 bytes",
       0},
      {"length write fails", 10, 2, "quic stream: write len: connection lost", 2},
      {"body write fails", 10, 6, "quic stream: write body: connection lost", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [ours, peer] = proto::make_memory_pipe(io.get_executor());
    // Has to be set before the coroutine runs, as the write happens inside it.
    if (c.fail_after) ours.fail_writes_after(*c.fail_after);
    ASSERT_TRUE(test::run(io, [&]() -> asio::awaitable<void> {
      proto::ClientMessage msg =
          proto::client::PostMessage{3, std::nullopt, std::string(c.body_text, 'a')};
      auto r = co_await client_core::write_frame(ours, std::move(msg));
      if (c.error.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
      } else {
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_EQ(r.error().message(), c.error);
        }
      }
      // Bytes sent before a failure stay readable by the peer. Zero in the oversized case shows
      // that the size is checked before even the length goes out.
      EXPECT_EQ(peer.available(), c.written);
    }));
  }
}

}  // namespace
}  // namespace vl::client_core
