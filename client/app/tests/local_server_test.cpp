// The LAN section's part of hosting, over fake server threads: what the user reads after a failure
// and while the server runs, the stop, the window's close and connecting to the own server.
#include "vl/app/local_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/server_threads.hpp"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using engine::test::ServerThreads;
using engine::test::serving_on;
using test::AppFixture;
namespace cmd = engine::cmd;

TEST(LocalServer, FailedStartShowsOnlyTheLastError) {
  auto rec = std::make_shared<ServerThreads>();
  AppFixture f;
  f.app.host_error = "old";
  start_local_server(f.app, {.body = serving_on(rec, 1), .wait = 5s});
  rec->wait_ended(10);
  EXPECT_FALSE(f.app.local_server.running());
  EXPECT_EQ(f.app.host_error, "embedded server: bind 5068");
  EXPECT_EQ(lan::error_line(f.app), "Konnte nicht starten: embedded server: bind 5068");
  EXPECT_EQ(lan::running_line(f.app), std::nullopt);
}

TEST(LocalServer, RunningShowsItsAddressesAndStopLeavesTheError) {
  auto rec = std::make_shared<ServerThreads>();
  AppFixture f;
  f.app.host_error = "from before";
  start_local_server(f.app, {.body = serving_on(rec, 5052), .wait = 5s});
  ASSERT_TRUE(f.app.local_server.running());
  EXPECT_EQ(f.app.host_error, std::nullopt);
  EXPECT_EQ(lan::running_line(f.app), "● läuft auf 0.0.0.0:5052 (Voice 0.0.0.0:5053)");
  EXPECT_EQ(lan::error_line(f.app), std::nullopt);

  f.app.host_error = "kept";  // the stop leaves it alone
  lan::stop_clicked(f.app);
  {
    std::lock_guard lock(rec->mutex);
    EXPECT_EQ(rec->ended, 2);  // the server's thread was joined by the stop
  }
  EXPECT_FALSE(f.app.local_server.running());
  EXPECT_EQ(f.app.host_error, "kept");
  EXPECT_EQ(lan::running_line(f.app), std::nullopt);
}

TEST(LocalServer, ClosingTheWindowStopsTheServerFirst) {
  auto rec = std::make_shared<ServerThreads>();
  {
    AppFixture f;
    start_local_server(f.app, {.body = serving_on(rec, 5050), .wait = 5s});
    ASSERT_TRUE(f.app.local_server.running());
  }
  std::lock_guard lock(rec->mutex);
  EXPECT_EQ(rec->ended, 1);
}

TEST(LocalServer, ConnectToOwnServerSendsNoAdminToken) {
  auto rec = std::make_shared<ServerThreads>();
  AppFixture f;
  start_local_server(f.app, {.body = serving_on(rec, 5052), .wait = 5s});
  f.app.settings.server = "example.org:9000";
  f.app.settings.name = "  Ann ";
  f.app.admin_token = "secret";
  f.saved.clear();
  (void)f.commands();
  lan::connect_own_clicked(f.app, f.app.local_server.get()->control_addr.port());
  EXPECT_EQ(f.app.settings.server, "127.0.0.1:5052");
  ASSERT_EQ(f.saved.size(), 1u);
  EXPECT_EQ(f.saved[0].server, "127.0.0.1:5052");
  EXPECT_EQ(f.commands(),
            (std::vector<EngineCommand>{cmd::Connect{"127.0.0.1:5052", "Ann", std::nullopt}}));
  EXPECT_TRUE(f.app.local_server.running());  // connecting leaves the server as it is
}

}  // namespace
}  // namespace vl::app
