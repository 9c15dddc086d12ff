/*
 * Drives a oneshot to each way it can end: a value delivered, the sender dropped unsent, a send
 * refused, a wait that runs out. One table of firings feeds both the coroutine receive and the
 * blocking one, with a second thread firing, so both ways of waiting must give the same results.
 */
#include "vl/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <thread>

#include "vl/runtime/deadline.hpp"
#include "vl/runtime/run.hpp"

namespace {

using namespace std::chrono_literals;
using vl::runtime::RecvError;
using vl::runtime::SendError;

// How the signal fires, seen by an awaiting and by a blocked receiver.
enum class Fire { Send, DropUnsent };
struct Case {
  Fire fire;
  std::expected<std::string, RecvError> expected;
};
const Case kCases[] = {
    {Fire::Send, std::string("ready")},
    {Fire::DropUnsent, std::unexpected(RecvError::Closed)},
};

void fire_later(vl::runtime::OneshotSender<std::string> tx, Fire fire) {
  // The pause lets the receiver start waiting first; the expected result is the same if it has
  // not.
  std::this_thread::sleep_for(20ms);
  if (fire == Fire::Send) {
    ASSERT_TRUE(tx.send(std::string("ready")));
  }
  // otherwise `tx` goes out of scope unsent
}

TEST(Oneshot, AwaitedFromAnotherThread) {
  for (const Case& c : kCases) {
    auto [tx, rx] = vl::runtime::make_oneshot<std::string>();
    std::thread firer(fire_later, std::move(tx), c.fire);
    asio::io_context loop;
    EXPECT_EQ(vl::runtime::run_to_completion(loop, rx.recv()), c.expected);
    firer.join();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);  // fired once only
  }
}

TEST(Oneshot, BlockingReceive) {
  for (const Case& c : kCases) {
    auto [tx, rx] = vl::runtime::make_oneshot<std::string>();
    // A wait that runs out uses up nothing: the state still reads Empty, not Closed, and the
    // firing below still arrives.
    EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Timeout);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    std::thread firer(fire_later, std::move(tx), c.fire);
    EXPECT_EQ(rx.recv_for(30s), c.expected);
    firer.join();
  }
}

TEST(Oneshot, SendIsRefusedWhenTheReceiverIsGoneOrAfterTheFirstSend) {
  auto [tx, rx] = vl::runtime::make_oneshot<std::string>();
  ASSERT_TRUE(tx.send(std::string("first")));
  std::string second = "second";
  // std::move is only a cast, so a refused send has to leave the caller's string unmoved, as the
  // next check demands.
  EXPECT_EQ(tx.send(std::move(second)).error(), SendError::Closed);
  EXPECT_EQ(second, "second");
  EXPECT_EQ(rx.try_recv(), "first");

  auto [tx2, rx2] = vl::runtime::make_oneshot();
  rx2 = {};
  EXPECT_EQ(tx2.send().error(), SendError::Closed);
}

// A receive cut off by a deadline leaves the signal for the next one.
TEST(Oneshot, TimedOutReceiveLeavesTheValue) {
  auto [tx, rx] = vl::runtime::make_oneshot<int>();
  asio::io_context loop;
  auto r = vl::runtime::run_to_completion(loop, vl::runtime::with_timeout(10ms, rx.recv()));
  ASSERT_TRUE(r);
  // The outer result says the routine ran to its end; the inner one is false because the deadline
  // came first.
  EXPECT_FALSE(*r);
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(rx.try_recv(), 9);
}

}  // namespace
