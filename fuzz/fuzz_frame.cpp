// Reads frames from arbitrary stream bytes over the in-memory pipe, delivered
// in small pieces. The first byte picks the piece size and the message type.
// Every frame read must write and read back as the same message.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vl/protocol/frame.hpp"
#include "vl/protocol/memory_stream.hpp"

namespace {

using namespace vl::protocol;

void check(bool ok) {
  // Aborting, unlike assert, still works in a build with NDEBUG, and the fuzzer records it as a
  // crash.
  if (!ok) std::abort();
}

// The streams are two pipes: bytes written to feed are read from in, and messages written to out
// are read from back. The first read error ends the loop, even when the input simply runs out.
template <class Message>
asio::awaitable<void> read_all(std::span<const std::uint8_t> input, MemoryStream& in,
                               MemoryStream& feed, MemoryStream& out, MemoryStream& back) {
  // The whole input is written before the first read, so the pipe has to hold it all without a
  // reader.
  check((co_await feed.write_all(input)).has_value());
  feed.finish();
  for (;;) {
    auto msg = co_await read_frame<Message>(in);
    if (!msg) {
      const FrameError& e = msg.error();
      // A read must not report an error kind that belongs to writing.
      check(e.kind != FrameError::Kind::WriteLength && e.kind != FrameError::Kind::WriteBody);
      if (e.kind == FrameError::Kind::TooLarge) check(e.length > kMaxFrameBody);
      if (e.kind == FrameError::Kind::Codec) check(e.codec.kind == CodecError::Kind::Decode);
      if (e.is_read()) check(e.transport.starts_with("finished early after "));
      co_return;
    }
    check((co_await write_frame(out, *msg)).has_value());
    // Each message is read back before the next is written, so a mismatch belongs to this one.
    auto again = co_await read_frame<Message>(back);
    check(again.has_value() && *again == *msg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The low four bits give pieces of 1 to 16 bytes, never 0; 0x1F means 16-byte pieces and
  // ClientMessage.
  const MemoryPipeOptions options{.read_chunk = static_cast<std::size_t>(data[0] & 0x0F) + 1};
  const bool server_side = (data[0] & 0x10) != 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  asio::io_context ioc;
  auto [in, feed] = make_memory_pipe(ioc.get_executor(), options);
  auto [out, back] = make_memory_pipe(ioc.get_executor(), options);
  if (server_side) {
    asio::co_spawn(ioc, read_all<ClientMessage>(input, in, feed, out, back), asio::detached);
  } else {
    asio::co_spawn(ioc, read_all<ServerMessage>(input, in, feed, out, back), asio::detached);
  }
  // The coroutine holds references to the four streams and a view of data, so it runs here while
  // they are still alive.
  ioc.run();
  return 0;
}
