#pragma once
// Turning the server text of a Connect into the socket address and TLS server name of the
// connection attempts.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl/engine/connect_error.hpp"

namespace vl::engine {

// The TLS server name used when the server text is a literal socket address.
inline constexpr std::string_view kLiteralServerName = "localhost";

// How the server text is to be reached: a literal socket address needs no resolution; anything
// else goes to the resolver whole, and its TLS name is the text before the last ':' (the
// whole text when it has none).
struct ServerTarget {
  std::optional<asio::ip::udp::endpoint> literal;
  std::string server_name;
};

// A literal is an IPv4 address and port ("127.0.0.1:5050") or a bracketed IPv6 address and
// port ("[::1]:5050"); nothing else counts as one.
ServerTarget parse_server_address(std::string_view server);

// The endpoint's address family is IPv4 only, so the first IPv4 address wins; with none, the
// first address (whose connect then fails and is classified). nullopt for an empty list.
std::optional<asio::ip::udp::endpoint> choose_resolved(
    std::span<const asio::ip::udp::endpoint> addresses);

// Looks a host name up for a numeric port: the addresses in the resolver's order, or the
// resolver's error text.
using LookupResult = std::expected<std::vector<asio::ip::udp::endpoint>, std::string>;
using HostLookup = std::function<asio::awaitable<LookupResult>(std::string host, std::string port)>;

// The system's resolver, on the calling coroutine's executor.
asio::awaitable<LookupResult> system_lookup(std::string host, std::string port);

// The address and TLS name to connect to; a text that is no literal goes to `lookup`. Fails
// with NotFound (the server text as given and the resolver's error text, or "no addresses
// returned").
struct ResolvedServer {
  asio::ip::udp::endpoint addr;
  std::string server_name;
};
asio::awaitable<std::expected<ResolvedServer, ConnectErrorKind>> resolve_server(
    std::string_view server, const HostLookup& lookup);

}  // namespace vl::engine
