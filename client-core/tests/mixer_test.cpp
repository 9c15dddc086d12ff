/*
 * Exercises the mixer from pushed packet to clipped output, mostly with fake decoders whose
 * packets carry the sample value they play, so each expected output can be worked out by hand. A
 * pushed packet goes to its sender's own jitter buffer. Each mix then takes one frame from every
 * buffer, scales it by the sender's gain, sums the unmuted ones and soft-clips the sum. Arrival
 * times are arguments, so the eviction rules are tested without waiting. The last two tests send
 * real Opus packets through the same path to check sound quality and allocations.
 */
#include "vl/client_core/mixer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_decoder.hpp"
#include "vl/client_core/encoder.hpp"
#include "vl/testing/alloc_counter.hpp"
#include "vl/testing/tone.hpp"

namespace vl::client_core {
namespace {

using protocol::VoicePacket;
using test::bad_packet;
using test::fake_packet;
using test::FakeDecoderFactory;
using vl::test::g_allocations;  // every allocation of this program: mixing must add none

using FakeMixer = BasicMixer<FakeDecoderFactory>;
using Frame = std::array<float, kFrameSamples>;
using namespace std::chrono_literals;

const MixerClock::time_point kT0{std::chrono::hours(1000)};

// Sender and sequence number share a type and follow the payload in VoicePacket, so swapping them
// here would still compile.
VoicePacket packet(std::uint32_t sender, std::uint32_t seq, std::vector<std::uint8_t> payload) {
  return VoicePacket{std::move(payload), sender, seq};
}

// The rows fit x / (1 + |x|): 0.5 gives 0.5 / 1.5 = 1/3, and -3 gives -3 / 4 = -0.75.
TEST(SoftClip, FollowsTheCurve) {
  struct Row {
    float x, y;
  };
  for (Row r : {Row{0.0f, 0.0f}, Row{0.5f, 1.0f / 3.0f}, Row{1.0f, 0.5f}, Row{-1.0f, -0.5f},
                Row{-3.0f, -0.75f}, Row{2.0f, 2.0f / 3.0f}, Row{0.1f, 0.1f / 1.1f}}) {
    SCOPED_TRACE(r.x);
    EXPECT_FLOAT_EQ(soft_clip(r.x), r.y);
  }
  // 1e6 + 1 is still exact in a float, so the quotient, about 0.999999, stays strictly below 1.
  EXPECT_LT(soft_clip(1e6f), 1.0f);
  EXPECT_GT(soft_clip(-1e6f), -1.0f);
}

struct Sender {
  std::uint32_t id;
  std::vector<std::uint8_t> payload;  // the one packet it sends
  // Empty means set_gain is not called, so the row tests the default gain.
  std::optional<float> gain = std::nullopt;
  bool muted = false;
};

struct MixCase {
  std::string name;
  std::vector<Sender> senders;
  // Senders that delivered a frame and are not muted; one at gain 0 still counts.
  std::uint32_t active;
  float sample;  // every one of the 480 output samples
};

// Depth 1: each sender's single packet plays on the first tick.
TEST(Mixer, MixesOneTickOfTheTable) {
  const float third = 1.0f / 3.0f;
  // Expected samples are the clipped sum. Gain 3 on 0.25 gives 0.25 * 2 = 0.5, clipped to 1/3; an
  // unlimited gain would give 0.75 / 1.75, about 0.43. The four-sender row sums 0.25 + 0.5 + 0.25
  // + 0 = 1, clipped to 0.5.
  const std::vector<MixCase> cases = {
      {"no senders", {}, 0, 0.0f},
      {"one sender at gain 1", {{1, fake_packet(0.5f)}}, 1, third},
      {"one sender at gain 2", {{1, fake_packet(0.5f), 2.0f}}, 1, 0.5f},
      {"the clip applies to the sum", {{1, fake_packet(0.5f)}, {2, fake_packet(0.5f)}}, 2, 0.5f},
      {"gain 3 is stored as 2", {{1, fake_packet(0.25f), 3.0f}}, 1, third},
      {"gain below 0 is stored as 0 and still counts", {{1, fake_packet(0.5f), -1.0f}}, 1, 0.0f},
      {"NaN gain counts as 0",
       {{1, fake_packet(0.5f), std::numeric_limits<float>::quiet_NaN()}},
       1,
       0.0f},
      {"a muted sender is neither heard nor counted",
       {{1, fake_packet(0.5f), {}, true}, {2, fake_packet(0.5f)}},
       1,
       third},
      {"negative sum clips to -0.75", {{1, fake_packet(-1.5f), 2.0f}}, 1, -0.75f},
      {"several senders with their own gains",
       {{1, fake_packet(0.25f)},
        {2, fake_packet(0.25f), 2.0f},
        {3, fake_packet(0.5f), 0.5f},
        {4, fake_packet(1.0f), 0.0f}},
       4,
       1.0f / (1.0f + 1.0f)},
      {"one sender's undecodable packet does not silence the others",
       {{1, fake_packet(0.5f)}, {2, bad_packet()}, {3, fake_packet(0.5f)}},
       2,
       0.5f},
      {"a bad packet alone gives silence", {{2, bad_packet()}}, 0, 0.0f},
  };
  for (const MixCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMixer mixer(1);
    for (const Sender& s : c.senders) {
      if (s.gain) mixer.set_gain(s.id, *s.gain);
      if (s.muted) mixer.set_muted(s.id, true);
      // Succeeds for an undecodable payload too: decoding waits until mix, which leaves that
      // sender out of the sum and the count.
      ASSERT_TRUE(mixer.push_packet(packet(s.id, 0, s.payload), kT0).has_value());
    }
    Frame out;
    // A value no row expects, so the silent rows prove that mix writes zeros rather than leaving
    // the output alone.
    out.fill(7.0f);
    auto active = mixer.mix(out);
    ASSERT_TRUE(active.has_value()) << active.error().message();
    EXPECT_EQ(*active, c.active);
    for (float v : out) ASSERT_FLOAT_EQ(v, c.sample);
  }
}

// 16 * 0.125 = 2, clipped to 2/3. Clipping each sender first would give 16 * 0.111, about 1.78. Id
// 0 is an ordinary sender.
TEST(Mixer, SixteenSendersSumBeforeTheClip) {
  FakeMixer mixer(1);
  for (std::uint32_t id = 0; id < 16; ++id) {
    ASSERT_TRUE(mixer.push_packet(packet(id, 0, fake_packet(0.125f)), kT0).has_value());
  }
  Frame out{};
  EXPECT_EQ(mixer.mix(out), 16u);
  EXPECT_FLOAT_EQ(out[0], soft_clip(2.0f));
}

// The length is checked before any jitter buffer advances, so the packet is still queued and the
// caller can retry with a larger output.
TEST(Mixer, ShortOutputFailsAndNoBufferMoves) {
  FakeMixer mixer(1);
  ASSERT_TRUE(mixer.push_packet(packet(1, 0, fake_packet(0.5f)), kT0).has_value());
  std::vector<float> out(479, 7.0f);
  auto active = mixer.mix(out);
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().message(), "output buffer too small: need 480 bytes, got 479");
  EXPECT_EQ(mixer.peer(1)->queued(), 1u);
  EXPECT_EQ(out[0], 7.0f);
}

// The work buffer is shared by all senders: a short packet must not pick up the
// samples the previous sender left there.
TEST(Mixer, ShortPacketLeavesTheRestOfItsFrameSilent) {
  FakeMixer mixer(1);
  ASSERT_TRUE(mixer.push_packet(packet(1, 0, fake_packet(0.5f)), kT0).has_value());
  ASSERT_TRUE(mixer.push_packet(packet(2, 0, fake_packet(0.5f, 100)), kT0).has_value());
  Frame out{};
  EXPECT_EQ(mixer.mix(out), 2u);
  // Samples 0 to 99 hold both senders, 0.5 + 0.5 = 1, clipped to 0.5; from 100 on only sender 1 is
  // left, 0.5 clipped to 1/3.
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    ASSERT_FLOAT_EQ(out[i], i < 100 ? 0.5f : 1.0f / 3.0f) << "sample " << i;
  }
}

// The packets play 0.5, 0.75 and 1.0. Two muted ticks use up the first two, so unmuting resumes at
// the current packet instead of replaying old speech.
TEST(Mixer, MutedSenderKeepsConsumingAndUnmutesOnTheNextTick) {
  FakeMixer mixer(1);
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    ASSERT_TRUE(
        mixer.push_packet(packet(1, seq, fake_packet(0.5f + 0.25f * seq)), kT0).has_value());
  }
  mixer.set_muted(1, true);
  Frame out{};
  EXPECT_EQ(mixer.mix(out), 0u);
  EXPECT_EQ(mixer.mix(out), 0u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(mixer.peer(1)->queued(), 1u);
  mixer.set_muted(1, false);
  EXPECT_EQ(mixer.mix(out), 1u);
  EXPECT_FLOAT_EQ(out[0], soft_clip(1.0f));  // the third packet
}

// At depth 2 a lone packet yields a silent frame, which does not count as active; the second
// packet ends the prebuffering.
TEST(Mixer, SenderStillPrebufferingIsNotCounted) {
  FakeMixer mixer(2);
  ASSERT_TRUE(mixer.push_packet(packet(1, 0, fake_packet(0.5f)), kT0).has_value());
  Frame out{};
  EXPECT_EQ(mixer.mix(out), 0u);
  ASSERT_TRUE(mixer.push_packet(packet(1, 1, fake_packet(0.5f)), kT0).has_value());
  EXPECT_EQ(mixer.mix(out), 1u);
}

TEST(Mixer, NewSendersGetTheMixerDepth) {
  struct Row {
    unsigned depth, target;
  };
  for (Row r : {Row{2, 2}, Row{0, 1}, Row{5, 5}}) {
    FakeMixer mixer(r.depth);
    ASSERT_TRUE(mixer.push_packet(packet(9, 0, fake_packet(0.5f)), kT0).has_value());
    ASSERT_NE(mixer.peer(9), nullptr);
    EXPECT_EQ(mixer.peer(9)->target(), r.target);
  }
}

TEST(Mixer, DecoderCreationFailureDropsThePacketUntilTheNextOne) {
  // The mixer gets a copy of the factory, but copies share one log, so changing fail_create later
  // still reaches the mixer.
  FakeDecoderFactory factory;
  factory.log->fail_create = true;
  FakeMixer mixer(1, factory);
  auto pushed = mixer.push_packet(packet(4, 0, fake_packet(0.5f)), kT0);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message(), "opus: opus_decoder_create: memory allocation failed");
  EXPECT_EQ(mixer.peer_count(), 0u);

  factory.log->fail_create = false;
  ASSERT_TRUE(mixer.push_packet(packet(4, 1, fake_packet(0.5f)), kT0).has_value());
  ASSERT_NE(mixer.peer(4), nullptr);
  // Packet 0 was not kept, so the new buffer starts at the first packet it receives, number 1.
  EXPECT_EQ(mixer.peer(4)->next_seq(), 1u);
}

// Gain and mute are stored by sender id apart from the buffers, so they can be set before the
// first packet. Only remove_peer resets them, to gain 1 and unmuted.
TEST(Mixer, SettingsAreIndependentOfBuffersUntilRemoved) {
  FakeMixer mixer(1);
  mixer.set_gain(3, 0.5f);
  mixer.set_muted(3, true);
  EXPECT_EQ(mixer.peer(3), nullptr);
  ASSERT_TRUE(mixer.push_packet(packet(3, 0, fake_packet(1.0f)), kT0).has_value());
  mixer.set_muted(3, false);
  Frame out{};
  EXPECT_EQ(mixer.mix(out), 1u);
  EXPECT_FLOAT_EQ(out[0], 1.0f / 3.0f);  // gain 0.5 set before the first packet

  mixer.set_muted(3, true);
  mixer.remove_peer(3);
  EXPECT_EQ(mixer.peer(3), nullptr);
  EXPECT_EQ(mixer.gain(3), 1.0f);
  EXPECT_FALSE(mixer.muted(3));
  EXPECT_EQ(mixer.mix(out), 0u);
  mixer.remove_peer(3);  // absent: nothing happens
}

// Senders 0..63 each heard once, sender i at kT0 + i ms (sender 0 is the least recent).
FakeMixer full_mixer(FakeDecoderFactory factory = {}) {
  FakeMixer mixer(1, std::move(factory));
  for (std::uint32_t id = 0; id < 64; ++id) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(mixer.push_packet(packet(id, 0, fake_packet(0.5f)), kT0 + id * 1ms),
              (PushOutcome{true, std::nullopt}));
  }
  return mixer;
}

// With 64 senders present, a newcomer can only replace the one heard least recently, and only
// after strictly more than 1 s of quiet. Being turned away is a successful result with taken
// false, not an error.
TEST(Mixer, SixtyFifthSenderTakesOnlyTheQuietestPlace) {
  struct Case {
    const char* label;
    MixerClock::duration after_oldest;  // arrival of sender 100 after sender 0 was last heard
    PushOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"all heard within 1 s: dropped", 500ms, {false, std::nullopt}},
      {"exactly 1 s: dropped", 1s, {false, std::nullopt}},
      {"quiet for longer than 1 s: evicted", 1s + 1ms, {true, 0u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMixer mixer = full_mixer();
    // Set on the sender that may be evicted, to show that eviction keeps the settings which
    // remove_peer would clear.
    mixer.set_gain(0, 0.5f);
    mixer.set_muted(0, true);
    EXPECT_EQ(mixer.push_packet(packet(100, 0, fake_packet(0.5f)), kT0 + c.after_oldest),
              c.outcome);
    EXPECT_EQ(mixer.peer_count(), 64u);
    EXPECT_EQ(mixer.peer(100) != nullptr, c.outcome.taken);
    EXPECT_EQ(mixer.peer(0) == nullptr, c.outcome.evicted.has_value());
    // Settings belong to the user, not to the buffer.
    EXPECT_EQ(mixer.gain(0), 0.5f);
    EXPECT_TRUE(mixer.muted(0));
  }
}

TEST(Mixer, HearingASenderAgainKeepsItsPlace) {
  FakeMixer mixer = full_mixer();
  // Sender 0 talks again; sender 1 is now the one heard least recently.
  ASSERT_TRUE(mixer.push_packet(packet(0, 1, fake_packet(0.5f)), kT0 + 2s).has_value());
  // Sender 1 was last heard at 1 ms, so it has been quiet for 1.999 s, past the limit.
  EXPECT_EQ(mixer.push_packet(packet(100, 0, fake_packet(0.5f)), kT0 + 2s),
            (PushOutcome{true, 1u}));
  EXPECT_NE(mixer.peer(0), nullptr);
  EXPECT_EQ(mixer.peer(1), nullptr);
  // A known sender is taken whatever the others did.
  EXPECT_EQ(mixer.push_packet(packet(5, 1, fake_packet(0.5f)), kT0 + 2s),
            (PushOutcome{true, std::nullopt}));
}

// Sender 0 is long past the 1 s limit here, so only the failed decoder saves it: the decoder must
// be made before a place is freed.
TEST(Mixer, NoEvictionWhenTheNewDecoderCannotBeMade) {
  FakeDecoderFactory factory;
  FakeMixer mixer = full_mixer(factory);
  factory.log->fail_create = true;
  EXPECT_FALSE(mixer.push_packet(packet(100, 0, fake_packet(0.5f)), kT0 + 5s).has_value());
  EXPECT_NE(mixer.peer(0), nullptr);
  EXPECT_EQ(mixer.peer_count(), 64u);
}

// Real Opus packets through the whole mixer.
class RealMixer : public ::testing::Test {
 protected:
  static constexpr std::size_t kTicks = 100;

  // One encoder and one continuous tone serve all frames, so each packet builds on the state left
  // by the one before and the phase runs on across frames.
  std::vector<std::vector<std::uint8_t>> encode_tone(double hz, float amplitude) {
    auto encoder = new_voice_encoder();
    EXPECT_TRUE(encoder.has_value());
    const std::vector<float> tone = vl::test::sine(hz, amplitude, kTicks * kFrameSamples);
    std::vector<std::vector<std::uint8_t>> packets;
    std::array<std::uint8_t, kMaxPacketBytes> buf{};
    for (std::size_t f = 0; f < kTicks; ++f) {
      auto n = encode_voice_frame(*encoder,
                                  std::span(tone).subspan(f * kFrameSamples, kFrameSamples), buf);
      EXPECT_TRUE(n.has_value());
      packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return packets;
  }
};

TEST_F(RealMixer, ToneSurvivesReorderingAndAnotherSendersJunk) {
  const auto talker = encode_tone(1000, 0.3f);
  constexpr std::uint32_t kJunkSeq = 50;
  Mixer mixer(2);
  mixer.set_gain(2, 0.5f);
  std::vector<float> output;
  std::vector<std::uint32_t> actives;
  Frame out{};
  for (std::uint32_t tick = 0; tick < kTicks; tick += 2) {
    // Every pair after the first arrives swapped (the first packet heard fixes where
    // playback starts). Sender 2 echoes sender 1 at half gain, once with junk.
    const std::uint32_t first = tick == 0 ? tick : tick + 1;
    // XOR with 1 gives the other packet of the pair: tick 2 sends 3 then 2, while tick 0 sends 0
    // then 1.
    for (std::uint32_t seq : {first, first ^ 1}) {
      ASSERT_TRUE(mixer.push_packet(packet(1, seq, talker[seq]), kT0).has_value());
      auto payload = seq == kJunkSeq ? std::vector<std::uint8_t>{0xff, 0xff} : talker[seq];
      ASSERT_TRUE(mixer.push_packet(packet(2, seq, std::move(payload)), kT0).has_value());
    }
    for (int i = 0; i < 2; ++i) {
      auto active = mixer.mix(out);
      ASSERT_TRUE(active.has_value()) << active.error().message();
      actives.push_back(*active);
      output.insert(output.end(), out.begin(), out.end());
    }
  }
  for (std::size_t tick = 0; tick < actives.size(); ++tick) {
    // Ticks match sequence numbers up to the junk packet, which fails at tick 50. The jitter
    // buffer conceals it on the next tick, and a concealed frame counts as active, so just one
    // tick shows 1. Sender 2 may then trail by a packet, but 480 samples hold ten whole periods of
    // 1000 Hz, so the copies stay in phase.
    EXPECT_EQ(actives[tick], tick == kJunkSeq ? 1u : 2u) << "tick " << tick;
  }

  const auto steady = std::span<const float>(output).subspan(20 * kFrameSamples);
  // Two copies make 0.45 at the peaks, which the clip brings down to about 0.31.
  const double level = vl::test::rms(steady) / (0.45 / std::sqrt(2.0));
  // The bounds tell the outcomes apart: an unclipped sum would come near 1, and sender 1 alone
  // would stay below 0.6.
  EXPECT_GT(level, 0.6);
  EXPECT_LT(level, 0.85);
  const double at_tone = vl::test::tone_power(steady, 1000);
  // The clip is symmetric, so its distortion falls on odd harmonics such as 3000 Hz, which this
  // list leaves out.
  for (double other : {500.0, 1500.0, 2500.0, 4000.0}) {
    EXPECT_GT(vl::test::db(at_tone / vl::test::tone_power(steady, other)), 25.0) << other;
  }
}

TEST_F(RealMixer, SteadyStateMixingDoesNotAllocate) {
  const auto talker = encode_tone(440, 0.3f);
  Mixer mixer(2);
  // Packets are built beforehand and moved in, which keeps their own allocations out of the
  // measured stretch.
  std::vector<VoicePacket> pending;
  for (std::uint32_t seq = 0; seq < kTicks; ++seq) {
    pending.push_back(packet(1, seq, talker[seq]));
    pending.push_back(packet(2, seq, talker[seq]));
  }
  Frame out{};
  long during = 0;
  for (std::uint32_t tick = 0; tick < kTicks; ++tick) {
    // The counter covers the whole program, so anything added between the two loads is charged to
    // the mixer.
    const long before = g_allocations.load();
    ASSERT_TRUE(mixer.push_packet(std::move(pending[2 * tick]), kT0).has_value());
    ASSERT_TRUE(mixer.push_packet(std::move(pending[2 * tick + 1]), kT0).has_value());
    ASSERT_TRUE(mixer.mix(out).has_value());
    // The first packet of each sender makes its buffer and decoder.
    if (tick > 0) during += g_allocations.load() - before;
  }
  EXPECT_EQ(during, 0);
}

}  // namespace
}  // namespace vl::client_core
