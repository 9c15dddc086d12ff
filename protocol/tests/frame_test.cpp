/*
 * Checks how messages are framed on a byte stream: a four-byte little-endian body length, then the
 * encoded message. Most tests connect two ends of an in-memory pipe, write a frame or raw bytes at
 * one end and compare what the other end yields, including the error text. The fixture drives one
 * coroutine at a time to its end, so the bytes, or the end of the stream, must be in the pipe
 * before a read starts. The split-read test instead runs a reader and a writer together on the
 * same loop.
 */
#include "vl/protocol/frame.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>

#include "support/hex.hpp"
#include "vl/protocol/format.hpp"
#include "vl/protocol/memory_stream.hpp"

namespace vl::protocol {
namespace {

using test::hex;
using test::to_hex;

// Fails the build here, with a short message, if the in-memory stream stops meeting the stream
// concept.
static_assert(ByteStream<MemoryStream>);

class FrameTest : public ::testing::Test {
 protected:
  // Runs one routine to completion on the test's loop.
  template <class T>
  T run(asio::awaitable<T> routine) {
    // Both locals are captured by reference in the completion handler. That works because the loop
    // runs to its end before this function returns.
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(ioc_, std::move(routine), [&](std::exception_ptr e, T value) {
      failure = e;
      out = std::move(value);
    });
    ioc_.run();
    // A context that ran out of work stays stopped, and a later run() would return at once.
    // Restarting it lets one test call this helper many times, and doing so before the rethrow
    // covers failures too.
    ioc_.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // Adds no length prefix, so a test can send broken or truncated frames.
  std::expected<void, MemoryStreamError> write_raw(MemoryStream& s,
                                                   const std::vector<std::uint8_t>& bytes) {
    return run(s.write_all(bytes));
  }

  // A failed read is recorded as a test failure, and a buffer of n bytes is still returned for the
  // caller to compare.
  std::vector<std::uint8_t> read_raw(MemoryStream& s, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    auto ok = run(s.read_exact(out));
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().text);
    return out;
  }

  // Belongs to the fixture, so it outlives the pipe ends that are locals of a test body.
  asio::io_context ioc_;
};

// Folds success and failure into one string, so a table needs a single expected column for both.
std::string outcome(const std::expected<ClientMessage, FrameError>& r) {
  return r ? textual(*r) : r.error().message();
}

TEST_F(FrameTest, WriteSendsLittleEndianLengthThenBody) {
  auto [a, b] = make_memory_pipe(ioc_.get_executor());
  ASSERT_TRUE(run(write_frame(a, ClientMessage{client::EditMessage{1, "ab"}})));
  // The length is 5. In the body, 0A is the variant index 10 of EditMessage, 01 the id, 02 the
  // text length, and 61 62 the letters "ab".
  EXPECT_EQ(to_hex(read_raw(b, 9)), "05 00 00 00 0A 01 02 61 62");
  EXPECT_EQ(b.available(), 0u);
}

TEST_F(FrameTest, ReadOutcomesForRawStreams) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;  // then the writer finishes
    std::string expected;
    // Zero unless a row says otherwise: the reader normally consumes all that was sent.
    std::size_t left_unread = 0;
  };
  std::vector<std::uint8_t> oversized = hex("01 00 01 00");  // 65537
  // Adds 100 body bytes behind the length. Finding all 100 still in the pipe shows that the length
  // was refused before any of the body was read.
  oversized.resize(oversized.size() + 100, 0x03);
  // Bytes after a complete message are ignored but still consumed with their body, as in the
  // Goodbye row. In the boolean row, 04 selects SetEcho and 02 is neither false nor true. The
  // early-end counts cover only the current step: 05 00 gives 2 of the length, 0A 01 gives 2 of
  // the body.
  const Case cases[] = {
      {"five-byte body", hex("05 00 00 00 0A 01 02 61 62"), "EditMessage { id: 1, body: \"ab\" }"},
      {"bytes after the message", hex("03 00 00 00 03 FF FF"), "Goodbye"},
      {"empty body fails to decode", hex("00 00 00 00"), "codec: decode: unexpected end of input"},
      {"bad body", hex("02 00 00 00 04 02"), "codec: decode: invalid boolean byte"},
      {"too large, body left unread", oversized, "message too large: 65537 bytes", 100},
      {"largest u32 length", hex("FF FF FF FF"), "message too large: 4294967295 bytes"},
      {"stream ends between frames", {}, "read len: finished early after 0 bytes"},
      {"stream ends inside the length", hex("05 00"), "read len: finished early after 2 bytes"},
      {"stream ends inside the body", hex("05 00 00 00 0A 01"),
       "read body: finished early after 2 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Chunks of three bytes split even the four-byte length, so the reader has to join partial
    // reads.
    auto [a, b] = make_memory_pipe(ioc_.get_executor(), {.read_chunk = 3});
    ASSERT_TRUE(write_raw(b, c.stream));
    // Marks the end of the stream. Without it the truncated rows would leave the reader waiting
    // for more bytes.
    b.finish();
    EXPECT_EQ(outcome(run(read_frame<ClientMessage>(a))), c.expected);
    EXPECT_EQ(a.available(), c.left_unread);
  }
}

TEST_F(FrameTest, LargestBodyIsAcceptedAndOneMoreRefusedUnwritten) {
  // At 1000 bytes a chunk, the largest body of 65536 bytes takes at least 66 reads.
  auto [a, b] = make_memory_pipe(ioc_.get_executor(), {.read_chunk = 1000});
  // 08 01 00, a 3-byte length, then the text: 65536 bytes of body.
  const ClientMessage largest{client::PostMessage{1, std::nullopt, std::string(65530, 'x')}};
  // Confirms the arithmetic above, so the test really sits on the limit: 3 + 3 + 65530 = 65536.
  ASSERT_EQ(encode_message(largest)->size(), kMaxFrameBody);
  ASSERT_TRUE(run(write_frame(a, largest)));
  auto got = run(read_frame<ClientMessage>(b));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, largest);

  const ClientMessage too_large{client::PostMessage{1, std::nullopt, std::string(65531, 'x')}};
  auto refused = run(write_frame(a, too_large));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::too_large(65537));
  EXPECT_EQ(refused.error().message(), "message too large: 65537 bytes");
  // The earlier frame was read completely, so an empty pipe means that not even the length of the
  // refused frame was sent.
  EXPECT_EQ(b.available(), 0u);
}

TEST(EncodeFrame, WholeFrameInOneBufferWithTheLimitOfTheWriter) {
  auto small = encode_frame(ClientMessage{client::EditMessage{1, "ab"}});
  ASSERT_TRUE(small);
  EXPECT_EQ(to_hex(*small), "05 00 00 00 0A 01 02 61 62");
  EXPECT_EQ(small->capacity(), small->size());  // no slack for a queue to hold

  const ClientMessage largest{client::PostMessage{1, std::nullopt, std::string(65530, 'x')}};
  auto whole = encode_frame(largest);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), kFrameHeader + kMaxFrameBody);
  // 65536 is 0x00010000, lowest byte first.
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>(whole->begin(), whole->begin() + 4)), "00 00 01 00");
  // The length is skipped because decode_message expects the body alone.
  EXPECT_EQ(decode_message<ClientMessage>(std::span(*whole).subspan(kFrameHeader)), largest);

  const ClientMessage too_large{client::PostMessage{1, std::nullopt, std::string(65531, 'x')}};
  EXPECT_EQ(encode_frame(too_large).error(), FrameError::too_large(65537));
}

TEST_F(FrameTest, FramesSplitIntoManySmallReadsArriveWhole) {
  auto [a, b] = make_memory_pipe(ioc_.get_executor(), {.read_chunk = 1});
  // Mixes a number with only its top bit set, a nested record with a list, and a 3000-byte text,
  // so frames of very different sizes follow one another.
  const std::vector<ServerMessage> sent = {
      server::Pong{1ull << 63},
      server::Welcome{Identity{1, "Ann", 7, std::nullopt},
                      Role::Member,
                      99,
                      5051,
                      {Channel{0, "general", ChannelKind::Voice}}},
      server::Kicked{std::string(3000, 'k')},
  };
  // The reader starts first and waits; the writer then sends frame after frame.
  std::vector<ServerMessage> received;
  // Keeps the error that ended the reader, to be checked after the loop has run.
  std::optional<FrameError> end;
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        // Leaves only through a read error, which the writer causes by finishing its side.
        for (;;) {
          auto msg = co_await read_frame<ServerMessage>(a);
          if (!msg) {
            end = msg.error();
            co_return;
          }
          received.push_back(std::move(*msg));
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        for (const auto& m : sent) {
          auto ok = co_await write_frame(b, m);
          EXPECT_TRUE(ok);
          // Returns to the loop after each frame, which gives the waiting reader a turn before the
          // next one is written.
          co_await asio::post(ioc_, asio::use_awaitable);
        }
        b.finish();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc_.run();

  EXPECT_EQ(received, sent);
  ASSERT_TRUE(end);
  // Zero bytes means the stream ended exactly between two frames, not inside a length.
  EXPECT_EQ(end->message(), "read len: finished early after 0 bytes");
  EXPECT_TRUE(end->is_read());
}

TEST_F(FrameTest, WriteFailuresNameTheStep) {
  struct Case {
    const char* what;
    std::size_t write_limit;
    bool finished;
    const char* expected;
    FrameError::Kind kind;
  };
  // Limits 0 and 2 fall within the four length bytes, while 4 lets the length through and stops
  // the body. The limit of 1000 is far above the size of this frame, so in the last row the
  // finished stream is the cause.
  const Case cases[] = {
      {"length refused", 0, false, "write len: connection lost", FrameError::Kind::WriteLength},
      {"length cut short", 2, false, "write len: connection lost", FrameError::Kind::WriteLength},
      {"body refused", 4, false, "write body: connection lost", FrameError::Kind::WriteBody},
      {"stream already finished", 1000, true, "write len: stream finished",
       FrameError::Kind::WriteLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [a, b] = make_memory_pipe(ioc_.get_executor());
    a.fail_writes_after(c.write_limit);
    if (c.finished) a.finish();
    auto r = run(write_frame(a, ClientMessage{client::Ping{5}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(r.error().is_write());
  }
}

TEST_F(FrameTest, DroppedEndFinishesItsSide) {
  auto [a, b] = make_memory_pipe(ioc_.get_executor());
  // Written before the end is dropped: data already in the pipe must stay readable, and the end of
  // the stream shows only after it.
  ASSERT_TRUE(run(write_frame(b, ClientMessage{client::Goodbye{}})));
  { MemoryStream gone = std::move(b); }
  EXPECT_EQ(outcome(run(read_frame<ClientMessage>(a))), "Goodbye");
  EXPECT_EQ(outcome(run(read_frame<ClientMessage>(a))), "read len: finished early after 0 bytes");
}

TEST(FrameError, TextsOfEveryKind) {
  using K = FrameError::Kind;
  EXPECT_EQ(FrameError::from_codec(CodecError::decode(WireFormatError::InvalidVariant)).message(),
            "codec: decode: invalid variant index");
  EXPECT_EQ(FrameError::stream(K::ReadLength, "x").message(), "read len: x");
  EXPECT_EQ(FrameError::stream(K::ReadBody, "x").message(), "read body: x");
  EXPECT_EQ(FrameError::stream(K::WriteLength, "x").message(), "write len: x");
  // Goes through the fmt formatter instead of message(), which must give the same kind of text.
  EXPECT_EQ(fmt::format("{}", FrameError::stream(K::WriteBody, "x")), "write body: x");
}

}  // namespace
}  // namespace vl::protocol
