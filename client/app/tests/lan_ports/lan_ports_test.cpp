// Real LAN server starts on the fixed ports 5050 to 5069; CTest runs these under the "lan_ports"
// lock so nothing else of ours holds those ports meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/app_fixture.hpp"
#include "vl/app/local_server.hpp"
#include "vl/testing/ports.hpp"

namespace vl::app {
namespace {

using test::AppFixture;

using vl::test::can_bind;
using vl::test::HeldPort;

TEST(LanPorts, HeldControlPortMovesToTheNextPairAndStopFreesIt) {
  HeldPort held(5050);
  ASSERT_TRUE(held.bound());
  AppFixture f;
  start_local_server(f.app);
  ASSERT_TRUE(f.app.local_server.running()) << f.app.host_error.value_or("");
  EXPECT_EQ(lan::running_line(f.app), "● läuft auf 0.0.0.0:5052 (Voice 0.0.0.0:5053)");
  EXPECT_FALSE(can_bind(5052));
  EXPECT_FALSE(can_bind(5053));
  EXPECT_TRUE(can_bind(5051));  // the failed first attempt let its voice port go

  lan::stop_clicked(f.app);
  EXPECT_FALSE(f.app.local_server.running());
  EXPECT_EQ(lan::error_line(f.app), std::nullopt);
  EXPECT_TRUE(can_bind(5052));
  EXPECT_TRUE(can_bind(5053));
}

TEST(LanPorts, EveryControlPortHeldShowsTheLastBindError) {
  std::vector<std::unique_ptr<HeldPort>> held;
  for (std::uint16_t port = 5050; port <= 5068; port += 2) {
    held.push_back(std::make_unique<HeldPort>(port));
    ASSERT_TRUE(held.back()->bound()) << port;
  }
  AppFixture f;
  start_local_server(f.app);
  EXPECT_FALSE(f.app.local_server.running());
  const auto line = lan::error_line(f.app).value_or("");
  EXPECT_TRUE(line.starts_with("Konnte nicht starten: embedded server: ")) << line;
  EXPECT_NE(line.find("0.0.0.0:5068"), std::string::npos) << line;
  EXPECT_NE(line.find("Address already in use"), std::string::npos) << line;
  // Every voice port was let go again.
  for (std::uint16_t port = 5051; port <= 5069; port += 2) EXPECT_TRUE(can_bind(port)) << port;
}

TEST(LanPorts, ClosingTheWindowWhileRunningFreesThePorts) {
  {
    AppFixture f;
    start_local_server(f.app);
    ASSERT_TRUE(f.app.local_server.running()) << f.app.host_error.value_or("");
    EXPECT_FALSE(can_bind(5050));
  }
  EXPECT_TRUE(can_bind(5050));
  EXPECT_TRUE(can_bind(5051));
}

}  // namespace
}  // namespace vl::app
