#include "vl/client_core/jitter.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_decoder.hpp"
#include "vl/testing/tone.hpp"

namespace vl::client_core {
namespace {

using test::bad_packet;
using test::fake_packet;
using test::FakeDecoder;
using test::FakeDecoderLog;
using test::kConcealValue;

using FakeJitterBuffer = BasicJitterBuffer<FakeDecoder>;

constexpr std::uint32_t kMaxSeq = 4294967295u;

// The fake decodes a packet to the value chosen at insertion; by default its sequence
// number's low bits, so a test sees which packet played.
float value_of(std::uint32_t seq) {
  return static_cast<float>(seq & 0xffff);
}

struct Op {
  enum Type { Insert, InsertEmpty, InsertBad, Next } type;
  std::uint32_t seq = 0;
  FrameKind kind = FrameKind::Silence;
  std::optional<float> value;  // Insert: the packet's value; Next: first sample expected
};

Op ins(std::uint32_t seq) {
  return {Op::Insert, seq, {}, value_of(seq)};
}
Op ins_valued(std::uint32_t seq, float v) {
  return {Op::Insert, seq, {}, v};
}
Op ins_empty(std::uint32_t seq) {
  return {Op::InsertEmpty, seq, {}, {}};
}
Op ins_bad(std::uint32_t seq) {
  return {Op::InsertBad, seq, {}, {}};
}
Op decoded(float v) {
  return {Op::Next, 0, FrameKind::Decoded, v};
}
Op concealed() {
  return {Op::Next, 0, FrameKind::Concealed, kConcealValue};
}
Op decode_error() {
  return {Op::Next, 0, FrameKind::Silence, std::nullopt};
}
Op silence() {
  return {Op::Next, 0, FrameKind::Silence, 0.0f};
}

struct Case {
  std::string name;
  std::vector<Op> ops;
  std::optional<std::uint32_t> next_seq;  // after the last op
  std::size_t queued;
  bool buffering;
  int resets;
};

std::vector<Op> concat(std::vector<Op> a, const std::vector<Op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Op> repeat(Op op, int n) {
  return std::vector<Op>(static_cast<std::size_t>(n), op);
}

// All with target 2.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"in order, then an underrun keeps next_seq",
       {ins(10), ins(11), decoded(10), decoded(11), silence()},
       12,
       0,
       true,
       1},
      {"one packet never leaves prebuffering",
       {ins(10), silence(), silence(), silence()},
       10,
       1,
       true,
       0},
      {"prebuffering ends once the second packet arrives",
       {ins(10), silence(), ins(11), decoded(10), decoded(11)},
       12,
       0,
       false,
       0},
      {"reordered packets play in sequence order",
       {ins(10), ins(12), ins(11), decoded(10), decoded(11), decoded(12)},
       13,
       0,
       false,
       0},
      {"late packet dropped, duplicate keeps the queued copy",
       {ins(10), ins(11), decoded(10), ins(9), ins_valued(12, 99), ins_valued(12, 7), decoded(11),
        decoded(99)},
       13,
       0,
       false,
       0},
      {"one missing packet is concealed",
       {ins(10), ins(12), decoded(10), concealed(), decoded(12)},
       13,
       0,
       false,
       0},
      {"a gap longer than five frames resynchronises and prebuffers again",
       concat(concat({ins(12), ins(20), decoded(12)}, repeat(concealed(), 5)),
              {silence(), silence(), ins(21), decoded(20), decoded(21)}),
       22, 0, false, 1},
      {"a burst of losses shorter than the limit is concealed throughout",
       concat(concat({ins(0), ins(4), decoded(0)}, repeat(concealed(), 3)), {decoded(4)}), 5, 0,
       false, 0},
      {"sequence numbers wrap at 2^32",
       {ins(kMaxSeq), ins(0), decoded(value_of(kMaxSeq)), decoded(0)},
       1,
       0,
       false,
       0},
      {"before next_seq across the wrap counts as late",
       {ins(5), ins(4294967290u), ins(7)},
       5,
       2,
       true,
       0},
      {"an empty payload plays as concealment but counts as decoded",
       {ins_empty(10), ins(11), decoded(kConcealValue), decoded(11)},
       12,
       0,
       false,
       0},
      {"an undecodable packet is lost and then concealed",
       {ins(10), ins_bad(11), ins(12), decoded(10), decode_error(), concealed(), decoded(12)},
       13,
       0,
       false,
       0},
  };
  return table;
}

TEST(JitterBuffer, FollowsTheTableOfCases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FakeDecoderLog>();
    FakeJitterBuffer buffer(FakeDecoder(log), 2);
    std::array<float, kFrameSamples> out{};
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      SCOPED_TRACE("op " + std::to_string(i));
      const Op& op = c.ops[i];
      switch (op.type) {
        case Op::Insert:
          buffer.insert(op.seq, fake_packet(*op.value));
          break;
        case Op::InsertEmpty:
          buffer.insert(op.seq, {});
          break;
        case Op::InsertBad:
          buffer.insert(op.seq, bad_packet());
          break;
        case Op::Next: {
          out.fill(-1.0f);
          auto kind = buffer.next_frame(out);
          if (!op.value) {  // a decode failure is expected
            ASSERT_FALSE(kind.has_value());
            EXPECT_EQ(kind.error().message(), "opus: opus_decode_float: corrupted stream");
            break;
          }
          ASSERT_TRUE(kind.has_value()) << kind.error().message();
          EXPECT_EQ(*kind, op.kind);
          EXPECT_EQ(out.front(), *op.value);
          EXPECT_EQ(out.back(), *op.value);
          break;
        }
      }
    }
    EXPECT_EQ(buffer.next_seq(), c.next_seq);
    EXPECT_EQ(buffer.queued(), c.queued);
    EXPECT_EQ(buffer.buffering(), c.buffering);
    EXPECT_EQ(log->resets, c.resets);
  }
}

TEST(JitterBuffer, NothingQueuedYetIsSilence) {
  FakeJitterBuffer buffer(FakeDecoder(std::make_shared<FakeDecoderLog>()), 1);
  std::array<float, kFrameSamples> out;
  out.fill(3.0f);
  EXPECT_EQ(buffer.next_frame(out), FrameKind::Silence);
  EXPECT_EQ(out.front(), 0.0f);
  EXPECT_FALSE(buffer.next_seq().has_value());
}

TEST(JitterBuffer, TargetZeroCountsAsOne) {
  FakeJitterBuffer buffer(FakeDecoder(std::make_shared<FakeDecoderLog>()), 0);
  EXPECT_EQ(buffer.target(), 1u);
  buffer.insert(3, fake_packet(3));
  std::array<float, kFrameSamples> out{};
  EXPECT_EQ(buffer.next_frame(out), FrameKind::Decoded);
}

TEST(JitterBuffer, ShortOutputFailsAndChangesNothing) {
  auto log = std::make_shared<FakeDecoderLog>();
  FakeJitterBuffer buffer(FakeDecoder(log), 1);
  buffer.insert(10, fake_packet(10));
  std::vector<float> out(479, 5.0f);
  auto kind = buffer.next_frame(out);
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error(), (VoiceCodecError{VoiceCodecError::OutputTooSmall{480, 479}}));
  EXPECT_EQ(kind.error().message(), "output buffer too small: need 480 bytes, got 479");
  EXPECT_EQ(buffer.queued(), 1u);
  EXPECT_TRUE(buffer.buffering());
  EXPECT_EQ(log->decodes, 0);
  EXPECT_EQ(out.front(), 5.0f);
}

// Only the first 480 samples are written; a short packet leaves the rest of the frame zero.
TEST(JitterBuffer, WritesExactlyOneFrameAndZeroFillsAShortPacket) {
  struct Row {
    std::uint16_t samples;
    FrameKind kind;
  };
  for (Row row :
       {Row{480, FrameKind::Decoded}, Row{100, FrameKind::Decoded}, Row{0, FrameKind::Decoded}}) {
    SCOPED_TRACE(row.samples);
    FakeJitterBuffer buffer(FakeDecoder(std::make_shared<FakeDecoderLog>()), 1);
    buffer.insert(1, fake_packet(0.75f, row.samples));
    std::vector<float> out(500, 9.0f);
    ASSERT_EQ(buffer.next_frame(out), row.kind);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const float want = i < row.samples ? 0.75f : i < kFrameSamples ? 0.0f : 9.0f;
      ASSERT_EQ(out[i], want) << "sample " << i;
    }
  }
}

// Decoding and concealment take out's whole length as the frame size; silence and the zero
// fill after a short packet cover the first 480 samples only.
TEST(JitterBuffer, FrameSizeIsTheOutputLength) {
  struct Row {
    const char* label;
    std::size_t out_len;
    std::optional<std::uint16_t> samples;  // the packet's; none: a missing packet, concealed
    FrameKind kind;
    std::size_t written;  // samples from the decoder; then zeros up to 480, then untouched
  };
  const Row rows[] = {
      {"960 samples into 960", 960, 960, FrameKind::Decoded, 960},
      {"480 samples into 960", 960, 480, FrameKind::Decoded, 480},
      {"100 samples into 960", 960, 100, FrameKind::Decoded, 100},
      {"concealment fills 960", 960, std::nullopt, FrameKind::Concealed, 960},
      {"concealment fills 480", 480, std::nullopt, FrameKind::Concealed, 480},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeJitterBuffer buffer(FakeDecoder(std::make_shared<FakeDecoderLog>()), 1);
    // Packet 1 is missing when only 2 is queued: one frame is concealed.
    buffer.insert(row.samples ? 1 : 0, fake_packet(0.75f, row.samples.value_or(480)));
    std::vector<float> out(row.out_len, 9.0f);
    if (!row.samples) {
      buffer.insert(2, fake_packet(0.5f));
      ASSERT_EQ(buffer.next_frame(out), FrameKind::Decoded);
      out.assign(row.out_len, 9.0f);
    }
    auto kind = buffer.next_frame(out);
    ASSERT_TRUE(kind.has_value()) << kind.error().message();
    EXPECT_EQ(*kind, row.kind);
    const float value = row.samples ? 0.75f : kConcealValue;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const float want = i < row.written ? value : i < kFrameSamples ? 0.0f : 9.0f;
      ASSERT_EQ(out[i], want) << "sample " << i;
    }
  }
}

// A 20 ms packet plays whole from libopus when the caller's buffer holds 20 ms.
TEST(JitterBuffer, RealDecoderFillsALongerOutput) {
  int err = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  const std::vector<float> tone = vl::test::sine(1000, 0.3f, 960);
  std::array<std::uint8_t, kMaxPacketBytes> packet{};
  const int len = opus_encode_float(encoder, tone.data(), 960, packet.data(), 1275);
  opus_encoder_destroy(encoder);
  ASSERT_GT(len, 0);

  auto decoder = new_voice_decoder();
  ASSERT_TRUE(decoder.has_value());
  JitterBuffer buffer(std::move(*decoder), 1);
  buffer.insert(0, std::vector<std::uint8_t>(packet.begin(), packet.begin() + len));
  std::vector<float> out(960, 9.0f);
  auto kind = buffer.next_frame(out);
  ASSERT_TRUE(kind.has_value()) << kind.error().message();
  EXPECT_EQ(*kind, FrameKind::Decoded);
  EXPECT_GT(vl::test::rms(std::span<const float>(out).subspan(480)), 0.05);
  EXPECT_LT(*std::max_element(out.begin(), out.end()), 1.0f);
}

TEST(JitterBuffer, KeepsAtMostFiftyPacketsDroppingTheOldest) {
  FakeJitterBuffer buffer(FakeDecoder(std::make_shared<FakeDecoderLog>()), 2);
  for (std::uint32_t seq = 0; seq < 60; ++seq) buffer.insert(seq, fake_packet(value_of(seq)));
  EXPECT_EQ(buffer.queued(), kMaxQueuedPackets);
  EXPECT_FALSE(buffer.holds(9));
  EXPECT_TRUE(buffer.holds(10));
  EXPECT_TRUE(buffer.holds(59));

  // Packets 0 to 9 are gone: five frames are concealed, then playback restarts at 10.
  std::array<float, kFrameSamples> out{};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buffer.next_frame(out), FrameKind::Concealed);
  EXPECT_EQ(buffer.next_frame(out), FrameKind::Silence);
  EXPECT_EQ(buffer.next_seq(), 10u);
  EXPECT_EQ(buffer.next_frame(out), FrameKind::Decoded);
  EXPECT_EQ(out[0], value_of(10));
}

// Around the wrap the oldest packet is the one furthest behind in wrapping order, not the
// lowest number.
TEST(JitterBuffer, BoundDropsTheOldestAcrossTheWrap) {
  FakeJitterBuffer buffer(FakeDecoder(std::make_shared<FakeDecoderLog>()), 2);
  const std::uint32_t first = kMaxSeq - 29;  // 30 packets before the wrap, 30 after
  for (std::uint32_t i = 0; i < 60; ++i) buffer.insert(first + i, fake_packet(1));
  EXPECT_EQ(buffer.queued(), kMaxQueuedPackets);
  EXPECT_FALSE(buffer.holds(first + 9));
  EXPECT_TRUE(buffer.holds(first + 10));
  EXPECT_TRUE(buffer.holds(0));
  EXPECT_TRUE(buffer.holds(29));
}

TEST(JitterBuffer, FarAheadFloodStaysBounded) {
  FakeJitterBuffer buffer(FakeDecoder(std::make_shared<FakeDecoderLog>()), 2);
  buffer.insert(0, fake_packet(0));
  for (std::uint32_t i = 1; i <= 10000; ++i) buffer.insert(i * 1000, fake_packet(1));
  EXPECT_EQ(buffer.queued(), kMaxQueuedPackets);
  EXPECT_TRUE(buffer.holds(10000u * 1000));
}

// Steady playback with one packet arriving per frame: delay that built up beyond the
// prebuffer is decoded unheard once it has stayed a whole window, while a buffer that still
// dips to its minimum keeps every packet.
TEST(JitterBuffer, TrimsDelayThatStaysAWholeWindow) {
  struct Row {
    const char* label;
    unsigned target;
    unsigned extra;              // packets queued beyond the prebuffer before playback starts
    std::vector<unsigned> late;  // after these frames the next packet comes one frame late
    unsigned frames;
    std::vector<unsigned> skips;  // frame index at which playback jumps, and by how many packets
  };
  const Row rows[] = {
      {"no surplus is never trimmed", 2, 0, {}, 300, {}},
      {"one packet of surplus goes after one window", 2, 1, {}, 300, {50, 1}},
      {"three packets of surplus go at once", 2, 3, {}, 300, {50, 3}},
      {"a target of one trims down to nothing waiting", 1, 2, {}, 300, {50, 2}},
      {"a dip to the minimum in every window keeps the surplus",
       2,
       1,
       {39, 79, 119, 159, 199, 239, 279},
       300,
       {}},
      {"a dip in the first window only delays the trim", 2, 1, {10}, 300, {100, 1}},
      {"jitter after the trim is met from the prebuffer", 2, 1, {120, 200}, 300, {50, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeJitterBuffer buffer(FakeDecoder(std::make_shared<FakeDecoderLog>()), row.target);
    std::uint32_t sent = 0;
    for (; sent < row.target + row.extra; ++sent) buffer.insert(sent, fake_packet(value_of(sent)));
    std::array<float, kFrameSamples> out{};
    std::vector<unsigned> skips;
    float last = -1.0f;
    bool holding = false;  // packet `sent` is held back one frame
    for (unsigned frame = 0; frame < row.frames; ++frame) {
      ASSERT_EQ(buffer.next_frame(out), FrameKind::Decoded) << "frame " << frame;
      if (last >= 0.0f && out[0] != last + 1.0f) {
        skips.push_back(frame);
        skips.push_back(static_cast<unsigned>(out[0] - last - 1.0f));
      }
      last = out[0];
      if (holding) {
        buffer.insert(sent, fake_packet(value_of(sent)));
        ++sent;
        holding = false;
      }
      if (std::find(row.late.begin(), row.late.end(), frame) != row.late.end()) {
        holding = true;
        continue;
      }
      buffer.insert(sent, fake_packet(value_of(sent)));
      ++sent;
    }
    EXPECT_EQ(skips, row.skips);
  }
}

// Packets trimmed as standing delay still go through the decoder, in sequence order, so the
// decoder's state runs on from the last packet heard into the first one played after the trim.
TEST(JitterBuffer, DecodesTheTrimmedPacketsUnheard) {
  auto log = std::make_shared<FakeDecoderLog>();
  FakeJitterBuffer buffer(FakeDecoder(log), 2);
  std::uint32_t sent = 0;
  for (; sent < 5; ++sent) buffer.insert(sent, fake_packet(value_of(sent)));  // 3 of surplus
  std::array<float, kFrameSamples> out{};
  std::vector<float> heard;
  for (int frame = 0; frame < 60; ++frame) {
    ASSERT_EQ(buffer.next_frame(out), FrameKind::Decoded) << "frame " << frame;
    heard.push_back(out[0]);
    buffer.insert(sent, fake_packet(value_of(sent)));
    ++sent;
  }
  // The 51st frame skips the three packets of surplus: 50, 51 and 52 are decoded, not heard.
  EXPECT_EQ(heard[49], 49.0f);
  EXPECT_EQ(heard[50], 53.0f);
  std::vector<float> every(heard.size() + 3);
  std::iota(every.begin(), every.end(), 0.0f);
  EXPECT_EQ(log->decoded, every);
  EXPECT_EQ(log->conceals, 0);
}

// An underrun starts the delay window again: the frames played before it, and how few packets
// stayed then, do not count towards the surplus of the playback that follows.
TEST(JitterBuffer, AnUnderrunRestartsTheDelayWindow) {
  struct Row {
    const char* label;
    unsigned before;   // frames played with three packets of surplus before the sender pauses
    unsigned trim_at;  // frame after playback resumes at which the surplus is skipped
  };
  const Row rows[] = {
      {"a short stretch before the pause", 10, 50},
      {"most of a window before the pause", 40, 50},
      {"more than a window before the pause", 70, 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeJitterBuffer buffer(FakeDecoder(std::make_shared<FakeDecoderLog>()), 2);
    std::uint32_t sent = 0;
    const auto send = [&](unsigned n) {
      for (unsigned i = 0; i < n; ++i, ++sent) buffer.insert(sent, fake_packet(value_of(sent)));
    };
    std::array<float, kFrameSamples> out{};
    send(5);
    for (unsigned frame = 0; frame < row.before; ++frame) {
      ASSERT_EQ(buffer.next_frame(out), FrameKind::Decoded);
      send(1);
    }
    // The sender pauses: what is left plays out, then the buffer runs dry.
    float last = -1.0f;
    while (buffer.next_frame(out) == FrameKind::Decoded) last = out[0];
    ASSERT_TRUE(buffer.buffering());
    ASSERT_EQ(last, value_of(sent - 1));
    // It comes back with the same surplus as before, one packet a frame after that.
    send(5);
    std::optional<unsigned> skipped;
    for (unsigned frame = 0; frame < 120 && !skipped; ++frame) {
      ASSERT_EQ(buffer.next_frame(out), FrameKind::Decoded) << "frame " << frame;
      if (out[0] != last + 1.0f) skipped = frame;
      last = out[0];
      send(1);
    }
    EXPECT_EQ(skipped, row.trim_at);
  }
}

TEST(SeqCompare, WrapsAtTwoToThe32) {
  struct Row {
    std::uint32_t a, b;
    bool after, before;
  };
  for (Row r : {Row{1, 0, true, false}, Row{0, kMaxSeq, true, false}, Row{5, 5, false, false},
                Row{4294967290u, 5, false, true}, Row{0x8000'0000u, 0, false, true},
                Row{0x7fff'ffffu, 0, true, false}}) {
    SCOPED_TRACE(::testing::Message() << r.a << " vs " << r.b);
    EXPECT_EQ(seq_after(r.a, r.b), r.after);
    EXPECT_EQ(seq_before(r.a, r.b), r.before);
  }
}

}  // namespace
}  // namespace vl::client_core
