// The transmit gate, the microphone level cadence and the own speaking state.
#include "vl/engine/transmit_gate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vl::engine {
namespace {

// The small default hang-over lets a row of the table show it being refilled to 2 and running out.
TransmitSettings settings(PttMode mode, float threshold = 0.1f, std::uint32_t hangover = 2) {
  return TransmitSettings{mode, threshold, hangover};
}

TEST(FrameLoudness, RootMeanSquare) {
  // An empty frame has no mean to take and counts as silence.
  EXPECT_EQ(frame_loudness({}), 0.0f);
  const std::vector<float> half(480, 0.5f);
  EXPECT_FLOAT_EQ(frame_loudness(half), 0.5f);
  // (9 + 16) / 2 = 12.5 under the root; a mean of magnitudes would give 3.5 instead.
  const std::vector<float> mixed = {3.0f, -4.0f};
  EXPECT_FLOAT_EQ(frame_loudness(mixed), std::sqrt(12.5f));
}

TEST(TransmitGate, ModeMutedKeyLevelHangover) {
  using M = PttMode;
  struct Case {
    const char* label;
    GateInput in;
    std::uint32_t hangover_before;
    bool open;
    std::uint32_t hangover_after;
    // Has a default so that only the rows without a channel spell it out; the loop copies it into
    // the input.
    bool in_voice = true;
  };
  // A quiet frame is sent while the counter is above zero and lowers it by one: 2 sends and leaves
  // 1, 1 sends and leaves 0, 0 stays closed. A level equal to the threshold counts as loud. Muted
  // or outside a channel, the gate is closed and the counter keeps its value.
  const std::vector<Case> cases = {
      {"ptt held, silent", {false, settings(M::PushToTalk), true, 0.0f}, 0, true, 0},
      {"ptt released, loud", {false, settings(M::PushToTalk), false, 1.0f}, 0, false, 0},
      {"ptt leaves hang-over alone", {false, settings(M::PushToTalk), true, 1.0f}, 3, true, 3},
      {"muted ptt held", {true, settings(M::PushToTalk), true, 1.0f}, 0, false, 0},
      {"vad loud refills", {false, settings(M::VoiceActivation), false, 0.5f}, 0, true, 2},
      {"vad at threshold", {false, settings(M::VoiceActivation), false, 0.1f}, 0, true, 2},
      {"vad quiet counts down", {false, settings(M::VoiceActivation), false, 0.05f}, 2, true, 1},
      {"vad quiet last", {false, settings(M::VoiceActivation), false, 0.05f}, 1, true, 0},
      {"vad quiet, none left", {false, settings(M::VoiceActivation), false, 0.05f}, 0, false, 0},
      {"vad threshold 0 on silence",
       {false, settings(M::VoiceActivation, 0.0f), false, 0.0f},
       0,
       true,
       2},
      {"muted vad keeps hang-over", {true, settings(M::VoiceActivation), false, 1.0f}, 2, false, 2},
      {"always on, silent", {false, settings(M::AlwaysOn), false, 0.0f}, 0, true, 0},
      {"muted always on", {true, settings(M::AlwaysOn), false, 0.0f}, 0, false, 0},
      {"unknown mode is always on", {false, settings(static_cast<M>(7)), false, 0.0f}, 0, true, 0},
      {"no channel, always on", {false, settings(M::AlwaysOn), false, 1.0f}, 0, false, 0, false},
      {"no channel, ptt held", {false, settings(M::PushToTalk), true, 1.0f}, 0, false, 0, false},
      {"no channel, vad loud keeps hang-over",
       {false, settings(M::VoiceActivation), false, 1.0f},
       1,
       false,
       1,
       false},
  };
  for (const auto& c : cases) {
    // The gate changes the counter in place, so each row works on a copy and checks it afterwards.
    std::uint32_t hangover = c.hangover_before;
    GateInput in = c.in;
    in.in_voice = c.in_voice;
    EXPECT_EQ(transmit_gate(in, hangover), c.open) << c.label;
    EXPECT_EQ(hangover, c.hangover_after) << c.label;
  }
}

TEST(TransmitGate, TwentyQuietFramesAfterTheLastLoudOne) {
  GateInput in{false, settings(PttMode::VoiceActivation, 0.03f, 20), false, 0.5f, true};
  std::uint32_t hangover = 0;
  // The loud frame fills the counter to 20. Of the 30 quiet frames that follow, 20 use it up and
  // the last 10 are held back.
  ASSERT_TRUE(transmit_gate(in, hangover));
  in.loudness = 0.0f;
  int sent = 0;
  for (int i = 0; i < 30; ++i) sent += transmit_gate(in, hangover) ? 1 : 0;
  EXPECT_EQ(sent, 20);
}

TEST(CaptureTrack, MicLevelEveryTenthFrameAndWraps) {
  CaptureTrack t;
  std::vector<int> reported;
  for (int i = 1; i <= 30; ++i) {
    // The count is raised before it is tested, so the first report comes on frame 10 and not on
    // frame 1.
    if (t.count_frame()) reported.push_back(i);
  }
  EXPECT_EQ(reported, (std::vector<int>{10, 20, 30}));
  t.frame_count = 0xFFFFFFFFu;  // wraps to 0, a multiple of 10
  EXPECT_TRUE(t.count_frame());
}

TEST(CaptureTrack, SpeakingEndsOnTheEleventhClosedFrame) {
  CaptureTrack t;
  // after_gate() returns a value only when the speaking state changes, and nullopt while it stays
  // the same.
  EXPECT_EQ(t.after_gate(true), std::optional<bool>(true));
  EXPECT_EQ(t.after_gate(true), std::nullopt);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(t.after_gate(false), std::nullopt) << i;
  EXPECT_EQ(t.after_gate(false), std::optional<bool>(false));
  EXPECT_EQ(t.after_gate(false), std::nullopt);
  // An open frame within the hold refills it.
  EXPECT_EQ(t.after_gate(true), std::optional<bool>(true));
  // Five closed frames use up half the hold of ten. Had the open frame not refilled it, the end
  // would come on the sixth closed frame after it, not the eleventh.
  for (int i = 0; i < 5; ++i) t.after_gate(false);
  EXPECT_EQ(t.after_gate(true), std::nullopt);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(t.after_gate(false), std::nullopt);
  EXPECT_EQ(t.after_gate(false), std::optional<bool>(false));
}

}  // namespace
}  // namespace vl::engine
