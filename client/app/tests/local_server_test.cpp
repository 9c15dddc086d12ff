// The hosting procedure with fake server threads: which ports each attempt gets, what the user
// reads after a failure, and that every thread it starts ends (joined or on its own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/app_fixture.hpp"
#include "vl/app/local_server.hpp"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using testing::AppFixture;
namespace cmd = engine::cmd;

using ReadyTx = runtime::Sender<EmbeddedReady>;
using StopRx = runtime::OneshotReceiver<std::monostate>;

udp::endpoint any(std::uint16_t port) { return udp::endpoint(asio::ip::address_v4::any(), port); }

EmbeddedServerError server_error(std::string text) {
  return EmbeddedServerError{EmbeddedServerError::Kind::Server, std::move(text)};
}

// What the fake threads saw, shared with threads that may outlive the attempt.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;
  bool released = false;  // the blocked threads may go on
  int ended = 0;
  int stopped_by_itself = 0;  // found the stop signal fired without a send

  void started(std::uint16_t c, std::uint16_t v) {
    std::lock_guard lock(mutex);
    ports.emplace_back(c, v);
  }
  void end(bool abandoned) {
    std::lock_guard lock(mutex);
    ++ended;
    stopped_by_itself += abandoned ? 1 : 0;
    changed.notify_all();
  }
  void wait_ended(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ended >= n; });
  }
};

// Waits for the stop signal the way the server does: fired by a send or by a dropped sender.
// True when it was dropped unsent.
bool wait_for_stop(StopRx& stop) {
  for (;;) {
    auto r = stop.try_recv();
    if (r) return false;
    if (r.error() == runtime::RecvError::Closed) return true;
    std::this_thread::sleep_for(1ms);
  }
}

// Reports the addresses for `good_port` and serves until stopped; every other attempt fails with
// a Server error naming its port.
ServerThreadBody serving_on(std::shared_ptr<Record> rec, std::uint16_t good_port) {
  return [rec, good_port](ReadyTx ready, StopRx stop, std::uint16_t c, std::uint16_t v) {
    rec->started(c, v);
    if (c != good_port) {
      rec->end(false);  // before the report, so the host never outruns the count
      (void)ready.send(EmbeddedReady(std::unexpect, server_error(fmt::format("bind {}", c))));
      return;
    }
    (void)ready.send(EmbeddedReady(std::pair{any(c), any(v)}));
    const bool abandoned = wait_for_stop(stop);
    std::this_thread::sleep_for(20ms);  // a shutdown that takes a while
    rec->end(abandoned);
  };
}

TEST(LocalServer, TriesTheTenPortPairsAndShowsOnlyTheLastError) {
  auto rec = std::make_shared<Record>();
  AppFixture f;
  f.app.host_error = "old";
  start_local_server(f.app, {.body = serving_on(rec, 1), .wait = 5s});
  rec->wait_ended(10);
  EXPECT_FALSE(f.app.local_server.running());
  EXPECT_EQ(f.app.host_error, "embedded server: bind 5068");
  EXPECT_EQ(lan::error_line(f.app), "Konnte nicht starten: embedded server: bind 5068");
  std::vector<std::pair<std::uint16_t, std::uint16_t>> expected;
  for (std::uint16_t c = 5050; c <= 5068; c += 2) expected.emplace_back(c, c + 1);
  EXPECT_EQ(rec->ports, expected);
}

TEST(LocalServer, NoReportInTimeLeavesThreadsThatStopByThemselves) {
  auto rec = std::make_shared<Record>();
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
  AppFixture f;
  start_local_server(f.app, {.body = late, .wait = 10ms});
  EXPECT_EQ(f.app.host_error, "embedded runtime: server bind timeout: timed out waiting on channel");
  EXPECT_FALSE(f.app.local_server.running());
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
  AppFixture f;
  start_local_server(f.app, {.body = silent, .wait = 30s});
  EXPECT_EQ(f.app.host_error,
            "embedded runtime: server bind timeout: channel is empty and sending half is closed");
}

TEST(LocalServer, RunsOnTheFirstPairThatReportsAndStopJoinsTheThread) {
  auto rec = std::make_shared<Record>();
  AppFixture f;
  f.app.host_error = "from before";
  start_local_server(f.app, {.body = serving_on(rec, 5052), .wait = 5s});
  ASSERT_TRUE(f.app.local_server.running());
  EXPECT_EQ(f.app.host_error, std::nullopt);
  EXPECT_EQ(lan::running_line(f.app), "● läuft auf 0.0.0.0:5052 (Voice 0.0.0.0:5053)");
  EXPECT_EQ(lan::error_line(f.app), std::nullopt);

  f.app.host_error = "kept";  // the stop leaves it alone
  lan::stop_clicked(f.app);
  // The first attempt's thread ended on its own; the server's thread was joined by the stop.
  {
    std::lock_guard lock(rec->mutex);
    EXPECT_EQ(rec->ended, 2);
    EXPECT_EQ(rec->stopped_by_itself, 0);  // a sent stop
  }
  EXPECT_FALSE(f.app.local_server.running());
  EXPECT_EQ(f.app.host_error, "kept");
  EXPECT_EQ(lan::running_line(f.app), std::nullopt);
}

TEST(LocalServer, ClosingTheWindowStopsTheServerFirst) {
  auto rec = std::make_shared<Record>();
  {
    AppFixture f;
    start_local_server(f.app, {.body = serving_on(rec, 5050), .wait = 5s});
    ASSERT_TRUE(f.app.local_server.running());
  }
  std::lock_guard lock(rec->mutex);
  EXPECT_EQ(rec->ended, 1);
}

TEST(LocalServer, ConnectToOwnServerSendsNoAdminToken) {
  auto rec = std::make_shared<Record>();
  AppFixture f;
  start_local_server(f.app, {.body = serving_on(rec, 5052), .wait = 5s});
  f.app.server = "example.org:9000";
  f.app.name = "  Ann ";
  f.app.admin_token = "secret";
  f.saved.clear();
  (void)f.commands();
  lan::connect_own_clicked(f.app, f.app.local_server.get()->control_addr.port());
  EXPECT_EQ(f.app.server, "127.0.0.1:5052");
  ASSERT_EQ(f.saved.size(), 1u);
  EXPECT_EQ(f.saved[0].server, "127.0.0.1:5052");
  EXPECT_EQ(f.commands(), (std::vector<EngineCommand>{cmd::Connect{"127.0.0.1:5052", "Ann", std::nullopt}}));
  EXPECT_TRUE(f.app.local_server.running());  // connecting leaves the server as it is
}

}  // namespace
}  // namespace vl::app
