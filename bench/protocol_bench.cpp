// Encode, decode and textual-form speed of the three largest everyday server messages.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "vl/protocol/codec.hpp"
#include "vl/protocol/format.hpp"

namespace {

using namespace vl::protocol;

// Channel ids 0 to 255 take up the whole range of the 8-bit id, so the list cannot grow further
// without repeating one. Multiples of 3 are Threaded, which makes 86 of the 256.
ServerMessage welcome_with_256_channels() {
  server::Welcome w{
      Identity{17, "Annika", 4711, 9000000001ull}, Role::Admin, 0x1234567890ABCDEFull, 5051, {}};
  for (int i = 0; i < 256; ++i) {
    w.channels.push_back(Channel{static_cast<std::uint8_t>(i), fmt::format("Channel {}", i),
                                 i % 3 == 0 ? ChannelKind::Threaded : ChannelKind::Voice});
  }
  return w;
}

ServerMessage channel_state_with_50_users() {
  server::ChannelState s{3, {}};
  for (std::uint32_t i = 0; i < 50; ++i) {
    // Even users carry the optional number and odd ones leave it empty, so both forms are
    // measured. The 16-bit cast loses nothing: the largest value is 49 * 97 = 4753.
    s.users.push_back(
        UserInfo{1000 + i, fmt::format("user-{}", i), static_cast<std::uint16_t>(i * 97), 3,
                 static_cast<Presence>(i % 3),
                 i % 2 == 0 ? std::optional<std::uint64_t>(5000000000ull + i) : std::nullopt});
  }
  return s;
}

ServerMessage history_of_50_messages() {
  server::MessageHistory h{1, {}, true};
  for (std::uint64_t i = 0; i < 50; ++i) {
    std::string body = fmt::format("Nachricht {:03}: ", i);
    while (body.size() < 200) body += "Grüße aus dem Kanal, bis später! ";
    // Cuts to 200 bytes without splitting a UTF-8 character: trailing continuation bytes and lead
    // bytes are dropped until the last byte is ASCII. The 15-byte prefix and six 36-byte phrases
    // make 231 bytes; the cut at 200 lands inside "ß", so the loop goes back over "ü" as well and
    // stops at 197.
    while (body.size() > 200 || (static_cast<unsigned char>(body.back()) & 0xC0) == 0x80 ||
           static_cast<unsigned char>(body.back()) >= 0xC0) {
      body.pop_back();
    }
    // Dots replace what the cut took beyond 200, three of them here, so each body is exactly 200
    // bytes.
    body.resize(200, '.');
    h.messages.push_back(ChatMessage{
        100000 + i, 1, i % 4 == 0 ? std::optional<std::uint64_t>(99990 + i) : std::nullopt,
        1000 + static_cast<std::uint32_t>(i % 7), fmt::format("user-{}", i % 7), body,
        1765800000000ull + i * 1000,
        i % 5 == 0 ? std::optional<std::uint64_t>(1765800500000ull) : std::nullopt, std::nullopt});
  }
  return h;
}

// The numbering must match the order of the names in label() and BM_Textual, which index by the
// same benchmark argument.
ServerMessage sample(int which) {
  switch (which) {
    case 0:
      return welcome_with_256_channels();
    case 1:
      return channel_state_with_50_users();
    default:
      return history_of_50_messages();
  }
}

// Call it after the timing loop, when state.iterations() is the final count. The argument indexes
// the names unchecked and so has to stay within 0 to 2.
void label(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  static const char* const names[] = {"Welcome/256 channels", "ChannelState/50 users",
                                      "MessageHistory/50 x 200 B"};
  state.SetLabel(fmt::format("{} ({} bytes)", names[state.range(0)], bytes.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Encode(benchmark::State& state) {
  const ServerMessage msg = sample(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) {
    auto out = encode_message(msg);
    benchmark::DoNotOptimize(out->data());
    // Keeps the last encoding for its size; freeing the previous buffer falls within the measured
    // time.
    bytes = std::move(*out);
  }
  label(state, bytes);
}

void BM_Decode(benchmark::State& state) {
  // Encoded once ahead of the loop, so only decoding is timed.
  const auto bytes = *encode_message(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto msg = decode_message<ServerMessage>(bytes);
    if (!msg) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(msg);
  }
  label(state, bytes);
}

// The one-line form a log line writes.
void BM_Textual(benchmark::State& state) {
  const ServerMessage msg = sample(static_cast<int>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    text = textual(msg);
    benchmark::DoNotOptimize(text.data());
  }
  static const char* const names[] = {"Welcome/256 channels", "ChannelState/50 users",
                                      "MessageHistory/50 x 200 B"};
  state.SetLabel(fmt::format("{} ({} chars)", names[state.range(0)], text.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// DenseRange includes both ends: 0, 1 and 2, one run per sample.
BENCHMARK(BM_Encode)->DenseRange(0, 2);
BENCHMARK(BM_Decode)->DenseRange(0, 2);
BENCHMARK(BM_Textual)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
