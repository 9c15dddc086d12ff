// A hostile voice server for client tests and benchmarks: a QUIC control endpoint and a UDP
// voice socket on 127.0.0.1 that read each client's Hello and then misbehave in one chosen way.
// Everything runs on the loop it is started on; the counters may be read from any thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::hostile {

enum class Mode {
  CloseAfterWelcome,  // Welcome, then the end of the stream
  BadFrame,           // Welcome, then a frame whose message index does not exist
  OversizeFrame,      // Welcome, then a length prefix of 65537
  ShortFrame,         // Welcome, then half a frame and the end of the stream
  BadUtf8,            // Welcome, then an Error whose text is not UTF-8
  History,            // SubscribeChat answered with 10 000 messages in frames within 65536 bytes
  BigChannel,         // JoinChannel answered with a ChannelState of 5000 members
  SenderFlood,        // voice from `senders` made-up senders, round robin at `rate` per second
  SeqJump,            // one sender whose sequence number jumps by 2^30 every second
  EmptyVoice,         // one sender of header-only datagrams beside one of real-sized ones
  Silent,             // never answers Hello (the QUIC connection stays up)
};

// "close-after-welcome", "bad-frame", ... (the names the tool takes).
std::string_view mode_name(Mode mode);
std::optional<Mode> parse_mode(std::string_view name);
std::vector<Mode> all_modes();

// Sender ids the voice modes use: the flood's are kFloodFirstSender and up; SeqJump's sender
// is kJumpSender; EmptyVoice sends empty payloads as kEmptySender and 60-byte ones as
// kPayloadSender. The client's own id in every Welcome is kOwnUserId.
inline constexpr std::uint32_t kOwnUserId = 1;
inline constexpr std::uint32_t kFloodFirstSender = 1000;
inline constexpr std::uint32_t kJumpSender = 7;
inline constexpr std::uint32_t kEmptySender = 9;
inline constexpr std::uint32_t kPayloadSender = 8;
// The channels every Welcome lists: 0 is a voice channel, 1 a threaded one.
inline constexpr std::uint8_t kVoiceChannel = 0;
inline constexpr std::uint8_t kTextChannel = 1;
inline constexpr std::size_t kHistoryMessages = 10'000;
inline constexpr std::size_t kChannelMembers = 5000;

struct Options {
  Mode mode = Mode::CloseAfterWelcome;
  std::uint16_t control_port = 0;  // 0: any free port
  std::uint32_t senders = 2000;    // SenderFlood
  std::uint32_t rate = 0;          // voice datagrams per second; 0: the mode's default
  std::size_t payload = 60;        // bytes of each made-up voice payload
  // Voice begins this long after a connection's Welcome.
  std::chrono::milliseconds voice_after{0};
  // Only the first this many Hellos are answered (0: all); later connections stay silent, so a
  // client's reconnect attempts wait for an answer that never comes.
  std::uint32_t answer_hellos = 0;
};

// What the server has done so far.
struct Counts {
  std::atomic<std::uint64_t> connections{0};  // incoming connections accepted
  std::atomic<std::uint64_t> hellos{0};       // Hello frames read
  std::atomic<std::uint64_t> frames_in{0};    // client frames read after Hello
  std::atomic<std::uint64_t> datagrams_out{0};
  std::atomic<std::uint64_t> datagrams_in{0};
};

class HostileServer {
 public:
  // Binds both sockets on 127.0.0.1 and starts accepting on `io`. Fails with a text.
  static std::expected<std::unique_ptr<HostileServer>, std::string> start(asio::io_context& io,
                                                                          Options options);
  ~HostileServer();  // closes everything; call on the loop's thread or with the loop stopped
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  asio::ip::udp::endpoint control() const;
  asio::ip::udp::endpoint voice() const;
  const Counts& counts() const;
  // "127.0.0.1:PORT", as the client's server setting takes it.
  std::string address() const;

  struct State;

 private:
  explicit HostileServer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vl::hostile
