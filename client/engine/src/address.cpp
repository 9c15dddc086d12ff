/*
 * Turns a server text into one UDP endpoint and a server name, or into a connect error. An IPv4 or
 * bracketed IPv6 literal with a port is settled without a lookup. Other text is split at its last
 * colon and handed to the lookup function the caller passes in, whose signature system_lookup
 * fits. From the addresses found, one is chosen, IPv4 first.
 */
#include "vl/engine/address.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <vector>

#include "vl/engine/classify_error.hpp"

namespace vl::engine {

namespace {

// The whole text must be digits: from_chars takes no sign or space for an unsigned value, and the
// end check turns away "80x". 70000 fits in `unsigned` and fails the range check; 0 passes.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::udp::endpoint> parse_literal(std::string_view server) {
  // The last colon is the split, so "[::1]:5000" gives "[::1]" and 5000. A bare "::1" gives host
  // ":" and port 1, and is no literal because ":" is not an IPv4 address.
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(server.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = server.substr(0, colon);
  std::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(v6, *port);
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(v4, *port);
}

}  // namespace

ServerTarget parse_server_address(std::string_view server) {
  if (auto literal = parse_literal(server)) {
    return {literal, std::string(kLiteralServerName)};
  }
  const auto colon = server.rfind(':');
  return {std::nullopt,
          std::string(colon == std::string_view::npos ? server : server.substr(0, colon))};
}

std::optional<asio::ip::udp::endpoint> choose_resolved(
    std::span<const asio::ip::udp::endpoint> addresses) {
  for (const auto& a : addresses) {
    if (a.address().is_v4()) return a;
  }
  // Checked before front(), which needs a non-empty span. From here on there is no IPv4 address,
  // so the first one of the other family is taken.
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

asio::awaitable<LookupResult> system_lookup(std::string host, std::string port) {
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple hands the error back as a value instead of throwing it; numeric_service keeps the
  // port from being looked up as a service name.
  auto [ec, results] =
      co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                      asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  std::vector<asio::ip::udp::endpoint> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint());
  co_return addresses;
}

asio::awaitable<std::expected<ResolvedServer, ConnectErrorKind>> resolve_server(
    std::string_view server_text, const HostLookup& lookup) {
  // The coroutine holds only a view of the caller's text, so it is copied before the first
  // co_await here; the error paths after the lookup still need it.
  const std::string server(server_text);
  ServerTarget target = parse_server_address(server);
  if (target.literal) co_return ResolvedServer{*target.literal, std::move(target.server_name)};

  // The resolver takes host and port apart; a text it cannot split that way fails as a lookup.
  const auto colon = server.rfind(':');
  if (colon == std::string::npos)
    co_return std::unexpected(lookup_failed(server, "invalid socket address"));
  if (!parse_port(std::string_view(server).substr(colon + 1))) {
    co_return std::unexpected(lookup_failed(server, "invalid port value"));
  }
  std::string host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto addresses = co_await lookup(std::move(host), server.substr(colon + 1));
  if (!addresses) co_return std::unexpected(lookup_failed(server, addresses.error()));
  auto chosen = choose_resolved(*addresses);
  if (!chosen) co_return std::unexpected(no_addresses(server));
  co_return ResolvedServer{*chosen, std::move(target.server_name)};
}

}  // namespace vl::engine
