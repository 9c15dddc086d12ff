/*
 * Checks that the chunker mixes interleaved input down to mono, cuts it into frames of
 * kFrameSamples and keeps the remainder for the next push. Each finished frame goes to a callback
 * whose result says whether to go on. The tests feed numbered samples, so a lost, repeated or
 * shifted sample shows up as a wrong value.
 */
#include "vl/audio/chunker.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vl::audio {
namespace {

std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Mono sample i of a stream is i + 1, so every frame shows where it was cut.
TEST(Chunker, CutsFramesAcrossCallbacks) {
  struct Case {
    const char* label;
    std::vector<std::size_t> callbacks;  // mono samples per callback
    std::vector<std::size_t> frames_after;
    std::size_t queued_after;
  };
  // With 480 samples to a frame, 1000 gives 2 frames and keeps 40; the next 1000 makes 1040, which
  // gives 2 more and keeps 80. The frame counts are running totals after each callback.
  const Case cases[] = {
      {"1000 then 1000", {1000, 1000}, {2, 4}, 80},
      {"exactly one frame", {480}, {1}, 0},
      {"one short", {479}, {0}, 479},
      {"479 then 1", {479, 1}, {0, 1}, 0},
      {"empty callback", {0, 480}, {0, 1}, 0},
      {"ten small", {48, 48, 48, 48, 48, 48, 48, 48, 48, 48}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
      {"a big one", {2000}, {4}, 80},
  };
  for (const auto& c : cases) {
    Chunker chunker;
    std::vector<Frame> frames;
    float next = 1.0f;
    for (std::size_t i = 0; i < c.callbacks.size(); ++i) {
      auto samples = ramp(c.callbacks[i], next);
      // Carries the numbering over to the next callback, so the stream has no seam where the
      // buffers meet.
      next += static_cast<float>(c.callbacks[i]);
      chunker.push(samples, 1, [&](Frame&& f) {
        frames.push_back(std::move(f));
        return true;
      });
      EXPECT_EQ(frames.size(), c.frames_after[i]) << c.label << " callback " << i;
    }
    EXPECT_EQ(chunker.queued(), c.queued_after) << c.label;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      ASSERT_EQ(frames[f].size(), kFrameSamples) << c.label;
      // Frame f must start at 1 + f * 480, so frame 1 starts at 481 whichever callback delivered
      // it.
      EXPECT_EQ(std::vector<float>(frames[f].begin(), frames[f].end()),
                ramp(kFrameSamples, 1.0f + static_cast<float>(f * kFrameSamples)))
          << c.label << " frame " << f;
    }
  }
}

TEST(Chunker, MixesDownToTheMeanOfEachGroup) {
  struct Case {
    const char* label;
    unsigned channels;
    std::vector<float> buffer;
    std::vector<float> mono;
  };
  // A group's mean is taken over its channels: (3 + 6 + 9) / 3 = 6. Samples that do not fill a
  // last group, such as the 5, are dropped.
  const Case cases[] = {
      {"stereo", 2, {1, 3, -1, 1, 0.5f, 0.25f}, {2, 0, 0.375f}},
      {"odd stereo drops the last", 2, {1, 3, 4}, {2}},
      {"three channels", 3, {3, 6, 9, 1, 1, 1, 5}, {6, 1}},
      {"mono as is", 1, {0.1f, -0.2f}, {0.1f, -0.2f}},
  };
  for (const auto& c : cases) {
    Chunker chunker;
    std::vector<float> buffer;
    // Prefix so the case's samples complete a frame and can be read back.
    const std::size_t prefix = kFrameSamples - c.mono.size();
    // For stereo with 3 mono results the prefix is 477 groups, or 954 zeros, so exactly one frame
    // comes out.
    buffer.assign(prefix * c.channels, 0.0f);
    buffer.insert(buffer.end(), c.buffer.begin(), c.buffer.end());
    Frame frame;
    chunker.push(buffer, c.channels, [&](Frame&& f) {
      frame = std::move(f);
      return true;
    });
    ASSERT_EQ(frame.size(), kFrameSamples) << c.label;
    EXPECT_EQ(std::vector<float>(frame.begin() + static_cast<std::ptrdiff_t>(prefix), frame.end()),
              c.mono)
        << c.label;
    EXPECT_EQ(chunker.queued(), 0u) << c.label;
  }
}

TEST(Chunker, StopsAtTheFirstFailedSendAndKeepsTheRest) {
  Chunker chunker;
  int sends = 0;
  auto gone = [&](Frame&&) {
    ++sends;
    return false;
  };
  chunker.push(ramp(1500, 1.0f), 1, gone);
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(chunker.queued(), 1500u - kFrameSamples);  // one frame dropped, two still queued

  std::vector<Frame> frames;
  // An empty push adds nothing but still cuts what is queued: 1020 samples give 2 frames and leave
  // 60.
  chunker.push(ramp(0, 0.0f), 1, [&](Frame&& f) {
    frames.push_back(std::move(f));
    return true;
  });
  ASSERT_EQ(frames.size(), 2u);
  // Samples 1 to 480 went with the refused frame, so the next one begins at 481.
  EXPECT_EQ(frames[0].front(), 481.0f);
  EXPECT_EQ(chunker.queued(), 60u);
}

}  // namespace
}  // namespace vl::audio
