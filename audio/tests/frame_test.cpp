// Capture frames come from a pool: cutting and handing over frames allocates nothing once the
// consumer returns them, and frames of other sizes still work.
#include "vl/audio/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "vl/audio/capture.hpp"
#include "vl/audio/chunker.hpp"
#include "vl/testing/alloc_counter.hpp"

namespace vl::audio {
namespace {

TEST(FramePool, ChunkerHandsOverFramesWithoutAllocating) {
  Chunker chunker;
  const std::vector<float> stereo(2 * kFrameSamples, 0.5f);
  std::optional<Frame> held;  // the consumer: holds one frame, drops the one before
  const auto take = [&](Frame&& f) {
    held.reset();
    held.emplace(std::move(f));
    return true;
  };
  chunker.push(stereo, 2, take);  // warm-up
  const long before = vl::test::t_allocations;
  for (int i = 0; i < 100; ++i) chunker.push(stereo, 2, take);
  EXPECT_EQ(vl::test::t_allocations - before, 0);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->size(), kFrameSamples);
  EXPECT_EQ(held->front(), 0.5f);
}

// The whole hand-off: the data callback sends on the frame channel, the engine takes the frames
// a few at a time and drops them. The channel's queue must not allocate either.
TEST(FramePool, CaptureChannelHandsOverFramesWithoutAllocating) {
  Chunker chunker;
  auto [tx, rx] = runtime::make_channel<Frame>();
  const std::vector<float> stereo(2 * kFrameSamples, 0.5f);
  const auto periods = [&](int n) {
    for (int i = 0; i < n; ++i) capture_callback(chunker, tx, 2, stereo);
    while (rx.try_recv()) {
    }
  };
  for (int i = 0; i < 10; ++i) periods(4);  // warm-up: the pool and the queue at their size
  const long before = vl::test::t_allocations;
  for (int i = 0; i < 200; ++i) periods(1 + i % 4);
  EXPECT_EQ(vl::test::t_allocations - before, 0);
}

TEST(FramePool, BuffersAreReusedAndOtherSizesStillWork) {
  reserve_frame_buffers(2);
  const float* first = nullptr;
  {
    Frame a(kFrameSamples, 1.0f);
    first = a.data();
  }
  Frame b(kFrameSamples, 2.0f);
  EXPECT_EQ(b.data(), first);  // the buffer `a` gave back
  EXPECT_EQ(b.back(), 2.0f);

  Frame odd(7, 3.0f);
  odd.push_back(4.0f);  // grows past one frame's worth through the heap
  for (int i = 0; i < 1000; ++i) odd.push_back(5.0f);
  EXPECT_EQ(odd.size(), 1008u);
  EXPECT_EQ(odd[7], 4.0f);
}

}  // namespace
}  // namespace vl::audio
