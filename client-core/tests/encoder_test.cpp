/*
 * Exercises the voice encoder, the voice decoder and their shared error type against the real
 * libopus. The early tests query the encoder's settings through libopus, feed it wrong frame sizes
 * and check the packets it makes from noise. The middle ones pin the mapping from libopus codes to
 * error texts and show that a decoder outlives bad packets. The last sends a tone through encoder
 * and decoder, whose state carries over from frame to frame, so frames must pass through both in
 * order.
 */
#include "vl/client_core/encoder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "vl/client_core/decoder.hpp"
#include "vl/testing/tone.hpp"

namespace vl::client_core {
namespace {

using Packet = std::array<std::uint8_t, kMaxPacketBytes>;

// Reads each setting back from libopus itself, so the test sees what the encoder really uses.
// Error correction and loss percentage belong together: libopus adds in-band FEC data only when
// the expected loss is above zero.
TEST(VoiceEncoder, IsConfiguredForVoice) {
  auto encoder = new_voice_encoder();
  ASSERT_TRUE(encoder.has_value()) << encoder.error().message();
  EXPECT_EQ(encoder->channels(), 1);
  struct Row {
    int request;
    opus_int32 want;
  };
  for (Row row : {Row{OPUS_GET_BITRATE_REQUEST, 64000}, Row{OPUS_GET_INBAND_FEC_REQUEST, 1},
                  Row{OPUS_GET_PACKET_LOSS_PERC_REQUEST, 10},
                  Row{OPUS_GET_APPLICATION_REQUEST, OPUS_APPLICATION_VOIP},
                  Row{OPUS_GET_SAMPLE_RATE_REQUEST, 48000},
                  // Everything else stays at libopus 1.3's defaults.
                  Row{OPUS_GET_DTX_REQUEST, 0}, Row{OPUS_GET_COMPLEXITY_REQUEST, 9},
                  Row{OPUS_GET_VBR_REQUEST, 1}, Row{OPUS_GET_VBR_CONSTRAINT_REQUEST, 1},
                  Row{OPUS_GET_MAX_BANDWIDTH_REQUEST, OPUS_BANDWIDTH_FULLBAND},
                  Row{OPUS_GET_SIGNAL_REQUEST, OPUS_AUTO}}) {
    SCOPED_TRACE(row.request);
    // No row expects -1 (OPUS_AUTO is -1000), so a query that reports success without writing a
    // value still fails the comparison.
    opus_int32 value = -1;
    ASSERT_EQ(opus_encoder_ctl(encoder->get(), row.request, &value), OPUS_OK);
    EXPECT_EQ(value, row.want);
  }
}

// At 48 kHz, 10 ms is 480 samples. The lengths cover empty input, one sample either side of 480,
// and 960, a 20 ms frame that libopus itself would accept, so the refusal has to come from the
// wrapper.
TEST(VoiceEncoder, RefusesAnyFrameButTenMilliseconds) {
  auto encoder = new_voice_encoder();
  ASSERT_TRUE(encoder.has_value());
  Packet out{};
  for (std::size_t len : {0u, 1u, 479u, 481u, 960u}) {
    SCOPED_TRACE(len);
    std::vector<float> frame(len, 0.1f);
    auto n = encode_voice_frame(*encoder, frame, out);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), (VoiceCodecError{VoiceCodecError::WrongFrameSize{480, len}}));
    EXPECT_EQ(n.error().message(),
              fmt::format("wrong frame size: expected 480 samples, got {}", len));
  }
}

// Loud noise is the worst case for packet size: still one 10 ms frame within 1275 bytes.
TEST(VoiceEncoder, PacketsAreOneFrameAndFitTheBuffer) {
  auto encoder = new_voice_encoder();
  ASSERT_TRUE(encoder.has_value());
  // The fixed seed keeps the noise repeatable from run to run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> frame(kFrameSamples);
  Packet out{};
  // One encoder takes all 50 frames, half a second of sound, so the size limit is also checked
  // once its rate control has built up history.
  for (int i = 0; i < 50; ++i) {
    for (float& s : frame) s = noise(rng);
    auto n = encode_voice_frame(*encoder, frame, out);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, kMaxPacketBytes);
    // Takes the duration from the packet's own header, independently of what the encoder wrapper
    // claims.
    EXPECT_EQ(opus_packet_get_nb_samples(out.data(), static_cast<opus_int32>(*n), 48000), 480);
  }
}

// Codes -1 to -8 are carried unchanged; whatever lies outside that range becomes -8, unknown
// error. For example -9 and 3 both end up as -8.
TEST(VoiceCodecError, MapsCodesAndDisplaysLibopusTexts) {
  struct Row {
    const char* call;
    int raw;
    // The code expected in the error after mapping, which differs from raw in the rows outside -8
    // to -1.
    std::int32_t carried;
    const char* text;
  };
  const Row rows[] = {
      {"opus_encoder_create", -1, -1, "opus: opus_encoder_create: invalid argument"},
      {"opus_encode_float", -2, -2, "opus: opus_encode_float: buffer too small"},
      {"opus_decode_float", -3, -3, "opus: opus_decode_float: internal error"},
      {"opus_decode_float", -4, -4, "opus: opus_decode_float: corrupted stream"},
      {"opus_decoder_create", -5, -5, "opus: opus_decoder_create: request not implemented"},
      {"opus_decoder_create", -6, -6, "opus: opus_decoder_create: invalid state"},
      {"opus_decoder_create", -7, -7, "opus: opus_decoder_create: memory allocation failed"},
      {"opus_decode_float", -8, -8, "opus: opus_decode_float: unknown error"},
      {"opus_decode_float", -9, -8, "opus: opus_decode_float: unknown error"},
      {"opus_decode_float", -1000, -8, "opus: opus_decode_float: unknown error"},
      // A create call that reported success yet returned no state.
      {"opus_encoder_create", 0, -8, "opus: opus_encoder_create: unknown error"},
      {"opus_encoder_create", 3, -8, "opus: opus_encoder_create: unknown error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(map_opus_code(row.raw), row.carried);
    const VoiceCodecError e = opus_error(row.call, row.raw);
    // The error stores the mapped code, so errors built from -9 and -1000 for the same call
    // compare equal.
    EXPECT_EQ(e, (VoiceCodecError{VoiceCodecError::Opus{row.call, row.carried}}));
    EXPECT_EQ(e.message(), row.text);
    EXPECT_EQ(fmt::format("{}", e), row.text);
  }
  EXPECT_EQ((VoiceCodecError{VoiceCodecError::OutputTooSmall{480, 479}}.message()),
            "output buffer too small: need 480 bytes, got 479");
}

// Both rows go to the same decoder, and the concealment call at the end proves that neither
// failure left it unusable.
TEST(VoiceDecoder, RefusesJunkAndOverlongPackets) {
  auto decoder = new_voice_decoder();
  ASSERT_TRUE(decoder.has_value()) << decoder.error().message();
  std::array<float, kFrameSamples> out{};

  // A 20 ms packet from another encoder does not fit one 10 ms frame.
  int err = 0;
  // Uses libopus directly because encode_voice_frame refuses 960 samples and so cannot produce a
  // 20 ms packet.
  OpusEncoder* other = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> twenty_ms(960, 0.2f);
  Packet packet{};
  const int len = opus_encode_float(other, twenty_ms.data(), 960, packet.data(), 1275);
  // Destroyed before the length is asserted, since a failed ASSERT returns from the test at once
  // and would skip the cleanup.
  opus_encoder_destroy(other);
  ASSERT_GT(len, 0);

  struct Row {
    std::vector<std::uint8_t> packet;
    const char* text;
  };
  // The first packet is valid but decodes to 960 samples, twice what the output holds; the second
  // cannot be parsed as a packet at all.
  const Row rows[] = {
      {std::vector<std::uint8_t>(packet.begin(), packet.begin() + len),
       "opus: opus_decode_float: buffer too small"},
      {{0xff, 0xff}, "opus: opus_decode_float: corrupted stream"},
  };
  for (const Row& row : rows) {
    auto n = decoder->decode(row.packet, out);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), row.text);
  }
  // The decoder still works afterwards.
  EXPECT_EQ(decoder->conceal(out), kFrameSamples);
}

// A 1 kHz tone survives encoding and decoding with its level and frequency.
TEST(VoiceCodec, SineRoundTripKeepsLevelAndFrequency) {
  auto encoder = new_voice_encoder();
  auto decoder = new_voice_decoder();
  ASSERT_TRUE(encoder.has_value() && decoder.has_value());

  // 100 frames of 10 ms make one second, or 48000 samples.
  constexpr std::size_t kFrames = 100;
  const std::vector<float> input = vl::test::sine(1000, 0.5f, kFrames * kFrameSamples);
  std::vector<float> output(input.size());
  Packet packet{};
  for (std::size_t f = 0; f < kFrames; ++f) {
    const auto frame = std::span(input).subspan(f * kFrameSamples, kFrameSamples);
    auto n = encode_voice_frame(*encoder, frame, packet);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // The packet buffer is reused, so bytes past *n may be left over from an earlier, longer
    // packet and must not reach the decoder.
    auto got = decoder->decode(std::span(packet).first(*n),
                               std::span(output).subspan(f * kFrameSamples, kFrameSamples));
    ASSERT_EQ(got, kFrameSamples);
  }

  // Skip the codec's start-up; measure over whole periods (48 samples each).
  const auto steady = std::span<const float>(output).subspan(20 * kFrameSamples);
  // A sine of amplitude 0.5 has an RMS of 0.5/√2, about 0.354. The 1 dB tolerance accepts roughly
  // 0.315 to 0.397.
  const double level_db = 20 * std::log10(vl::test::rms(steady) / (0.5 / std::sqrt(2.0)));
  EXPECT_NEAR(level_db, 0.0, 1.0);

  const double at_tone = vl::test::tone_power(steady, 1000);
  // Each of these frequencies completes whole periods in the 0.8 s measured, 200 of them at 250
  // Hz. 2000, 3000 and 5000 Hz are harmonics of the tone, where distortion would show.
  for (double other : {250.0, 500.0, 1500.0, 2000.0, 3000.0, 5000.0}) {
    SCOPED_TRACE(other);
    EXPECT_GT(vl::test::db(at_tone / vl::test::tone_power(steady, other)), 30.0);
  }

  // Zero crossings give the frequency: two per period.
  int crossings = 0;
  // Starts at 1 because each step compares a sample with the one before. Zero counts as positive,
  // so touching zero from above is no crossing.
  for (std::size_t i = 1; i < steady.size(); ++i) {
    if ((steady[i - 1] < 0) != (steady[i] < 0)) ++crossings;
  }
  // 80 frames last 0.8 s, so a perfect tone gives 1600 crossings: 1600 / 2 / 0.8 = 1000 Hz. The 10
  // Hz tolerance allows 16 crossings more or fewer.
  const double hz = crossings / 2.0 / (static_cast<double>(steady.size()) / 48000);
  EXPECT_NEAR(hz, 1000.0, 10.0);
}

}  // namespace
}  // namespace vl::client_core
