#pragma once
// The single-line textual form of every described record, its enumerations and variants, via fmt:
//   fmt::format("{}", server::Pong{7})          -> Pong { nonce: 7 }
//   fmt::format("{}", ServerMessage{...})       -> the variant alone, no message type name
//   fmt::format("{}", Role::Admin)              -> Admin
// A secret field prints masked (Hello's client_token and admin_token, for example), so secrets
// never reach a log. An enumeration prints as its name(), found beside it.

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

#include "vl/protocol/describe.hpp"
#include "vl/protocol/records.hpp"

namespace vl::protocol {

// The value's name as its enumeration lists it; "Unknown" past them.
template <WireEnum E>
constexpr std::string_view name(E v) noexcept {
  return describe::enum_name(v);
}

}  // namespace vl::protocol

namespace vl::describe {

inline constexpr std::string_view kRedacted = "<redacted>";

// Appends s between double quotes, with quotes, backslashes and control characters escaped.
void append_quoted(fmt::memory_buffer& out, std::string_view s);

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVariant = false;
template <class... Ts>
inline constexpr bool kIsVariant<std::variant<Ts...>> = true;
template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;
template <class T, std::size_t N>
inline constexpr bool kIsList<std::array<T, N>> = true;

template <Described T>
void append_record(fmt::memory_buffer& out, const T& v);

template <class T>
void append_value(fmt::memory_buffer& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(std::string_view(v ? "true" : "false"));
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_enum_v<T>) {
    out.append(name(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, v);
  } else if constexpr (kIsOptional<T>) {
    if (!v) {
      out.append(std::string_view("None"));
      return;
    }
    out.append(std::string_view("Some("));
    append_value(out, *v);
    out.push_back(')');
  } else if constexpr (kIsList<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.append(std::string_view(", "));
      first = false;
      append_value(out, e);
    }
    out.push_back(']');
  } else if constexpr (kIsVariant<T>) {
    // The alternative alone: its name says which one it is.
    std::visit([&](const auto& alt) { append_value(out, alt); }, v);
  } else {
    static_assert(Described<T>, "no textual form for this type");
    append_record(out, v);
  }
}

// Only whether an optional secret is there shows, never its value.
template <class T>
void append_secret(fmt::memory_buffer& out, const T& v) {
  if constexpr (kIsOptional<T>) {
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
template <Described T>
void append_record(fmt::memory_buffer& out, const T& v) {
  out.append(kDescription<T>.name);
  if constexpr (kFieldCount<T> != 0) {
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

// The textual form as a string.
template <class T>
std::string textual(const T& v) {
  fmt::memory_buffer buf;
  append_value(buf, v);
  return fmt::to_string(buf);
}

// The formatter of every described record and of the variants built from them: no format options.
struct Formatter {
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

}  // namespace vl::describe

namespace vl::protocol {
using describe::textual;
}  // namespace vl::protocol

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<vl::describe::Described<T>>>
    : vl::describe::Formatter {};

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<vl::protocol::WireEnum<T>>>
    : vl::describe::Formatter {};

template <>
struct fmt::formatter<vl::protocol::ClientMessage> : vl::describe::Formatter {};

template <>
struct fmt::formatter<vl::protocol::ServerMessage> : vl::describe::Formatter {};
