// The hosting procedure with fake server threads: which ports each attempt gets, which error the
// host is left with, and that every thread it starts ends (joined or on its own).
#include "vl/engine/local_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "support/server_threads.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test::ServerThreads;
using test::serving_on;
using test::wait_for_stop;

using ReadyTx = runtime::Sender<EmbeddedReady>;
using StopRx = runtime::OneshotReceiver<std::monostate>;

udp::endpoint any(std::uint16_t port) {
  return udp::endpoint(asio::ip::address_v4::any(), port);
}

TEST(LocalServer, TriesTheTenPortPairsAndKeepsOnlyTheLastError) {
  auto rec = std::make_shared<ServerThreads>();
  auto started = start_local_server({.body = serving_on(rec, 1), .wait = 5s});
  rec->wait_ended(10);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "embedded server: bind 5068");
  std::vector<std::pair<std::uint16_t, std::uint16_t>> expected;
  for (std::uint16_t c = 5050; c <= 5068; c += 2) expected.emplace_back(c, c + 1);
  EXPECT_EQ(rec->ports, expected);
}

TEST(LocalServer, NoReportInTimeLeavesThreadsThatStopByThemselves) {
  auto rec = std::make_shared<ServerThreads>();
  // Reports only after the host has given up, then waits for the stop as the server does.
  auto late = [rec](ReadyTx ready, StopRx stop, std::uint16_t c, std::uint16_t v) {
    rec->started(c, v);
    {
      std::unique_lock lock(rec->mutex);
      rec->changed.wait(lock, [&] { return rec->released; });
    }
    const bool nobody_listens = !ready.send(EmbeddedReady(std::pair{any(c), any(v)}));
    rec->end(nobody_listens && wait_for_stop(stop));
  };
  auto started = start_local_server({.body = late, .wait = 10ms});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "embedded runtime: server bind timeout: timed out waiting on channel");
  {
    std::lock_guard lock(rec->mutex);
    rec->released = true;
    rec->changed.notify_all();
  }
  rec->wait_ended(10);
  EXPECT_EQ(rec->stopped_by_itself, 10);
}

TEST(LocalServer, ThreadEndingWithoutAReport) {
  auto silent = [](ReadyTx, StopRx, std::uint16_t, std::uint16_t) {};
  auto started = start_local_server({.body = silent, .wait = 30s});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "embedded runtime: server bind timeout: channel is empty and sending half is closed");
}

TEST(LocalServer, RunsOnTheFirstPairThatReportsAndStopJoinsTheThread) {
  auto rec = std::make_shared<ServerThreads>();
  auto started = start_local_server({.body = serving_on(rec, 5052), .wait = 5s});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->control_addr, any(5052));
  EXPECT_EQ(started->voice_addr, any(5053));
  LocalServer server(std::move(*started));
  ASSERT_TRUE(server.running());
  server.take()->stop_and_join();
  EXPECT_FALSE(server.running());
  // The first attempt's thread ended on its own; the server's thread was joined by the stop.
  std::lock_guard lock(rec->mutex);
  EXPECT_EQ(rec->ended, 2);
  EXPECT_EQ(rec->stopped_by_itself, 0);  // a sent stop
}

TEST(LocalServer, DroppingTheRunningServerStopsIt) {
  auto rec = std::make_shared<ServerThreads>();
  {
    auto started = start_local_server({.body = serving_on(rec, 5050), .wait = 5s});
    ASSERT_TRUE(started);
    LocalServer server(std::move(*started));
  }
  std::lock_guard lock(rec->mutex);
  EXPECT_EQ(rec->ended, 1);
}

}  // namespace
}  // namespace vl::engine
