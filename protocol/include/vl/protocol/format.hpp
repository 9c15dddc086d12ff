#pragma once
// The single-line textual form of every record, enumeration and message, via fmt:
//   fmt::format("{}", server::Pong{7})          -> Pong { nonce: 7 }
//   fmt::format("{}", ServerMessage{...})       -> the variant alone, no message type name
//   fmt::format("{}", Role::Admin)              -> Admin
// Hello prints its client_token and admin_token masked, so secrets never reach a log.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vl/protocol/detail/describe.hpp"
#include "vl/protocol/records.hpp"

namespace vl::protocol {

std::string_view name(Role v) noexcept;
std::string_view name(Presence v) noexcept;
std::string_view name(ChannelKind v) noexcept;
std::string_view name(ErrorCode v) noexcept;

}  // namespace vl::protocol

namespace vl::protocol::detail {

inline constexpr std::string_view kRedacted = "<redacted>";

// Appends s between double quotes, with quotes, backslashes and control characters escaped.
void append_quoted(fmt::memory_buffer& out, std::string_view s);

template <class T>
void append_textual(fmt::memory_buffer& out, const T& v);

template <class T>
void append_value(fmt::memory_buffer& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(std::string_view(v ? "true" : "false"));
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint64_t>(v));
  } else if constexpr (WireEnum<T>) {
    out.append(name(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, v);
  } else {
    append_textual(out, v);
  }
}

template <class T>
void append_value(fmt::memory_buffer& out, const std::optional<T>& v) {
  if (!v) {
    out.append(std::string_view("None"));
    return;
  }
  out.append(std::string_view("Some("));
  append_value(out, *v);
  out.push_back(')');
}

template <class T>
void append_list(fmt::memory_buffer& out, const T& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out.append(std::string_view(", "));
    first = false;
    append_value(out, e);
  }
  out.push_back(']');
}

template <class T>
void append_value(fmt::memory_buffer& out, const std::vector<T>& v) {
  append_list(out, v);
}

template <class T, std::size_t N>
void append_value(fmt::memory_buffer& out, const std::array<T, N>& v) {
  append_list(out, v);
}

template <class T>
void append_secret(fmt::memory_buffer& out, const T& v) {
  if constexpr (requires { v.has_value(); }) {
    if (!v.has_value()) {
      out.append(std::string_view("None"));
      return;
    }
    out.append(std::string_view("Some("));
    append_quoted(out, kRedacted);
    out.push_back(')');
  } else {
    append_quoted(out, kRedacted);
  }
}

// Name { field: value, ... }, or the bare name for a record without fields.
template <class T>
void append_textual(fmt::memory_buffer& out, const T& v) {
  static_assert(Described<T>, "no textual form for this type");
  out.append(Describe<T>::name);
  if constexpr (std::tuple_size_v < std::remove_cvref_t < decltype(Describe<T>::fields) >>> 0) {
    out.append(std::string_view(" { "));
    bool first = true;
    for_each_field<T>([&](const auto& f) {
      if (!first) out.append(std::string_view(", "));
      first = false;
      out.append(f.name);
      out.append(std::string_view(": "));
      if (f.secret) {
        append_secret(out, v.*(f.member));
      } else {
        append_value(out, v.*(f.member));
      }
    });
    out.append(std::string_view(" }"));
  }
}

template <class... Ts>
void append_value(fmt::memory_buffer& out, const std::variant<Ts...>& v) {
  std::visit([&](const auto& alt) { append_textual(out, alt); }, v);
}

// Shared by every formatter here: no format options.
struct PlainFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
    return it;
  }
  template <class T>
  auto format(const T& v, fmt::format_context& ctx) const {
    fmt::memory_buffer buf;
    append_value(buf, v);
    return std::copy(buf.begin(), buf.end(), ctx.out());
  }
};

}  // namespace vl::protocol::detail

namespace vl::protocol {

// The textual form as a string.
template <class T>
std::string textual(const T& v) {
  fmt::memory_buffer buf;
  detail::append_value(buf, v);
  return fmt::to_string(buf);
}

}  // namespace vl::protocol

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<vl::protocol::detail::Described<T>>>
    : vl::protocol::detail::PlainFormatter {};

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<vl::protocol::detail::WireEnum<T>>>
    : vl::protocol::detail::PlainFormatter {};

template <>
struct fmt::formatter<vl::protocol::ClientMessage> : vl::protocol::detail::PlainFormatter {};

template <>
struct fmt::formatter<vl::protocol::ServerMessage> : vl::protocol::detail::PlainFormatter {};
