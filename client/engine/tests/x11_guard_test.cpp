/*
 * Checks the stderr line written for an X11 error and the report sent beside it through a bounded
 * channel. The sink tests put the sending end in a slot shared by the whole process, call the
 * handler directly, so no X server is needed, then compare captured stderr with what the receiver
 * holds. The line appears even when the report has nowhere to go.
 */
#include "vl/engine/x11_guard.hpp"

#include <gtest/gtest.h>

namespace vl::engine {
namespace {

TEST(X11Guard, StandardErrorLine) {
  // The resource is printed in hex: 418 = 256 + 160 + 2, so 0x1a2.
  EXPECT_EQ(x11_error_line(10, 33, 418, "BadAccess (attempt to access private resource denied)"),
            "voice-lumna: X11 error swallowed — code=10 request=33 resource=0x1a2: BadAccess "
            "(attempt to access private resource denied)\n");
  EXPECT_EQ(x11_error_line(2, 1, 0, "x"),
            "voice-lumna: X11 error swallowed — code=2 request=1 resource=0x0: x\n");
}

class X11GuardSink : public ::testing::Test {
 protected:
  // The slot outlives a test, so it is emptied here lest the next one inherit a sender.
  void TearDown() override { set_x11_error_sink(std::nullopt); }
};

TEST_F(X11GuardSink, SeventeenQuickErrorsGiveSixteenReports) {
  auto [tx, rx] = runtime::make_bounded_channel<X11ErrorReport>(16);
  set_x11_error_sink(std::move(tx));
  ::testing::internal::CaptureStderr();
  // Nothing receives during the loop: errors 0 to 15 fill the 16 places, and the last loses its
  // report but keeps its line.
  for (int i = 0; i < 17; ++i) handle_x11_error("BadAccess", 10, 33, static_cast<unsigned long>(i));
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (char c : err) lines += c == '\n';
  EXPECT_EQ(lines, 17u);
  EXPECT_EQ(rx.size(), 16u);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (X11ErrorReport{"BadAccess", 10, 33}));
}

TEST_F(X11GuardSink, EmptiedSinkReportsNothing) {
  auto [tx, rx] = runtime::make_bounded_channel<X11ErrorReport>(16);
  set_x11_error_sink(std::move(tx));
  set_x11_error_sink(std::nullopt);
  ::testing::internal::CaptureStderr();
  handle_x11_error("BadWindow", 3, 2, 7);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "voice-lumna: X11 error swallowed — code=3 request=2 resource=0x7: BadWindow\n");
  // The old sender was dropped when the slot was emptied: the channel has ended.
  EXPECT_EQ(rx.try_recv().error(), runtime::RecvError::Closed);
}

TEST_F(X11GuardSink, ClosedReceiverDropsTheReport) {
  auto [tx, rx] = runtime::make_bounded_channel<X11ErrorReport>(16);
  set_x11_error_sink(std::move(tx));
  rx.close();
  ::testing::internal::CaptureStderr();
  handle_x11_error("x", 1, 1, 1);  // must neither block nor fail
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
}

TEST(X11Guard, SecondInstallDoesNothing) {
  install_x11_error_handler();
  install_x11_error_handler();
}

}  // namespace
}  // namespace vl::engine
