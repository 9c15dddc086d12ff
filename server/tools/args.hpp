#pragma once
// Command-line values of the tools: a number is the whole text ("12x" or "" is none); an address is
// "ip:port" or "[v6]:port".

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vl::tools {

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

inline std::optional<asio::ip::udp::endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const auto port = parse_number<std::uint16_t>(text.substr(colon + 1));
  std::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (!port || ec) return std::nullopt;
  return asio::ip::udp::endpoint(ip, *port);
}

}  // namespace vl::tools
