// Printing, loopback test and comparison of peer addresses.
#include "vl/server/address.hpp"

#include <gtest/gtest.h>

#include "vl/quic/admission.hpp"

namespace vl::server {
namespace {

using asio::ip::udp;

TEST(Address, FormatPeerAndLoopback) {
  struct Case {
    const char* ip;
    unsigned short port;
    const char* text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", 4000, "127.0.0.1:4000", true},
      {"127.8.9.10", 1, "127.8.9.10:1", true},
      {"10.0.0.1", 65535, "10.0.0.1:65535", false},
      {"::1", 9, "[::1]:9", true},
      {"::ffff:127.0.0.1", 9, "[::ffff:127.0.0.1]:9", true},
      {"::ffff:10.0.0.1", 9, "[::ffff:10.0.0.1]:9", false},
      {"fe80::1", 9, "[fe80::1]:9", false},
  };
  for (const auto& c : cases) {
    const udp::endpoint ep(asio::ip::make_address(c.ip), c.port);
    EXPECT_EQ(format_peer(ep), c.text) << c.ip;
    // The server takes the transport's loopback rule for the peers it prints.
    EXPECT_EQ(quic::is_loopback_ip(ep.address()), c.loopback) << c.ip;
  }
}

TEST(Address, SameAddressComparesFamilyAddressAndPort) {
  // Despite its name the helper takes both families, since make_address parses either.
  const auto v4 = [](const char* a, unsigned short p) {
    return udp::endpoint(asio::ip::make_address(a), p);
  };
  EXPECT_TRUE(same_address(v4("127.0.0.1", 5), v4("127.0.0.1", 5)));
  EXPECT_FALSE(same_address(v4("127.0.0.1", 5), v4("127.0.0.1", 6)));
  EXPECT_FALSE(same_address(v4("127.0.0.1", 5), v4("127.0.0.2", 5)));
  // The mapped form names the same IPv4 host but is an IPv6 address, so the two do not compare
  // equal.
  EXPECT_FALSE(same_address(v4("127.0.0.1", 5), v4("::ffff:127.0.0.1", 5)));
  EXPECT_TRUE(same_address(v4("::1", 5), v4("::1", 5)));
}

}  // namespace
}  // namespace vl::server
