// The server text of a Connect to the address and TLS name used, or the exact NotFound.
#include "vl/engine/address.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

namespace vl::engine {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// make_address throws on malformed text, so a typing error in a table can't pass as an empty
// address.
udp::endpoint ep(const char* addr, std::uint16_t port) {
  return {make_address(addr), port};
}

// A literal needs both an address and a valid port, and is then paired with the TLS name
// "localhost". Otherwise the name is the text before the last colon, or the whole text if there is
// none.
TEST(ParseServerAddress, LiteralsAndTlsNames) {
  struct Case {
    const char* server;
    std::optional<udp::endpoint> literal;
    std::string server_name;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:5050", ep("127.0.0.1", 5050), "localhost"},
      {"[::1]:5000", ep("::1", 5000), "localhost"},
      {"myhost:5050", std::nullopt, "myhost"},
      {"myhost", std::nullopt, "myhost"},
      {"::1:5000", std::nullopt, "::1"},  // several colons: the text before the last one
      {"fe80::1", std::nullopt, "fe80:"},
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
      {"127.0.0.1:99999", std::nullopt, "127.0.0.1"},
      {"127.0.0.1:", std::nullopt, "127.0.0.1"},
      {"1.2.3:80", std::nullopt, "1.2.3"},
      {"[::1]", std::nullopt, "[:"},  // no port: still the text before the last colon
  };
  for (const auto& c : cases) {
    ServerTarget t = parse_server_address(c.server);
    EXPECT_EQ(t.literal, c.literal) << c.server;
    EXPECT_EQ(t.server_name, c.server_name) << c.server;
  }
}

TEST(ChooseResolved, FirstIpv4ElseFirst) {
  struct Case {
    const char* label;
    std::vector<udp::endpoint> resolved;
    std::optional<udp::endpoint> chosen;
  };
  // The second row puts IPv4 last, behind two IPv6 entries, so taking the first entry or looking
  // only at the second would fail. Without IPv4 the resolver's order decides.
  const std::vector<Case> cases = {
      {"IPv4 first", {ep("127.0.0.1", 5), ep("::1", 5)}, ep("127.0.0.1", 5)},
      {"IPv6 first", {ep("::1", 5), ep("fe80::2", 5), ep("127.0.0.1", 5)}, ep("127.0.0.1", 5)},
      {"no IPv4", {ep("::1", 5), ep("fe80::2", 5)}, ep("::1", 5)},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_resolved(c.resolved), c.chosen) << c.label;
}

// Runs the coroutine to its end on a private loop, so the tests can call it like a plain function.
// The referenced arguments stay valid, since io.run returns before this function does.
std::expected<ResolvedServer, ConnectErrorKind> resolve(const std::string& server,
                                                        const HostLookup& lookup) {
  asio::io_context io;
  // Optional because the result arrives only in the completion handler, which fills it during
  // io.run.
  std::optional<std::expected<ResolvedServer, ConnectErrorKind>> out;
  asio::co_spawn(io, resolve_server(server, lookup), [&](std::exception_ptr e, auto r) {
    // Thrown from the handler, the exception leaves io.run and reaches the test instead of being
    // lost.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

// A resolver that knows two names and records what it was asked.
struct FakeLookup {
  std::vector<std::string> asked;
  HostLookup lookup() {
    // The lambda records into this object, so the FakeLookup must outlive the lookup it hands out.
    return [this](std::string host, std::string port) -> asio::awaitable<LookupResult> {
      asked.push_back(host + " " + port);
      const auto p = static_cast<std::uint16_t>(std::stoi(port));
      if (host == "localhost") co_return std::vector{ep("::1", p), ep("127.0.0.1", p)};
      if (host == "v6only") co_return std::vector{ep("::1", p)};
      if (host == "empty") co_return std::vector<udp::endpoint>{};
      // A name outside the known set fails the test, but the coroutine still returns an error so
      // that the loop can finish.
      if (host != "unknown-host") ADD_FAILURE() << "a name the fake does not know: " << host;
      co_return std::unexpected(std::string("Host not found (authoritative)"));
    };
  }
};

TEST(ResolveServer, AddressUsedOrNotFound) {
  struct Case {
    const char* server;
    std::optional<udp::endpoint> addr;  // nullopt: NotFound
    std::string server_name;
    std::string lookup;  // NotFound's text
    std::string asked;   // what the resolver was asked; empty: nothing
  };
  // In "[v6only]:5000" the brackets are removed for the lookup but stay in the server name.
  // "localhost:70000" is refused because of its port before the resolver is asked, while
  // "empty:5000" is refused after a lookup that succeeds with no addresses.
  const std::vector<Case> cases = {
      {"127.0.0.1:5050", ep("127.0.0.1", 5050), "localhost", "", ""},
      {"[::1]:5000", ep("::1", 5000), "localhost", "", ""},
      {"localhost:5050", ep("127.0.0.1", 5050), "localhost", "", "localhost 5050"},
      {"v6only:5000", ep("::1", 5000), "v6only", "", "v6only 5000"},  // no IPv4: the first
      {"[v6only]:5000", ep("::1", 5000), "[v6only]", "", "v6only 5000"},
      {"localhost", std::nullopt, "", "invalid socket address", ""},
      {"localhost:port", std::nullopt, "", "invalid port value", ""},
      {"localhost:70000", std::nullopt, "", "invalid port value", ""},
      {"empty:5000", std::nullopt, "", "no addresses returned", "empty 5000"},
      {"unknown-host:5000", std::nullopt, "", "Host not found (authoritative)",
       "unknown-host 5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    FakeLookup fake;
    auto r = resolve(c.server, fake.lookup());
    // Compares the whole list, so a needless lookup for a literal or a bad port fails, and so does
    // asking twice.
    EXPECT_EQ(fake.asked,
              c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
    if (c.addr) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->addr, *c.addr);
      EXPECT_EQ(r->server_name, c.server_name);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // get_if gives null for another kind of error, which the next assertion reports before nf is
    // used.
    const auto* nf = std::get_if<connect_error::NotFound>(&r.error());
    ASSERT_NE(nf, nullptr);
    EXPECT_EQ(nf->server, c.server);
    EXPECT_EQ(nf->lookup, c.lookup);
  }
}

// The system resolver with a numeric host, which it answers without asking a name server.
TEST(ResolveServer, SystemLookupOfANumericHost) {
  // Without brackets this text is no literal, so "::1" goes through the lookup. The server name
  // "::1" confirms that path, as a literal would have given "localhost".
  auto r = resolve("::1:5000", system_lookup);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->addr, ep("::1", 5000));
  EXPECT_EQ(r->server_name, "::1");
}

}  // namespace
}  // namespace vl::engine
