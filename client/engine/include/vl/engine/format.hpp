#pragma once
// The single-line textual form of commands, events and the start settings, for logs:
//   Connect { server: "host:5000", name: "anna", admin_token: Some("<redacted>") }
//   SetTransmitMode { settings: TransmitSettings { mode: PushToTalk, vad_threshold: 0.03, ... } }
// Secrets (the admin token, the client identity token) are always printed masked.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "vl/engine/commands.hpp"

namespace vl::engine {

std::string_view name(PttMode mode) noexcept;  // "PushToTalk", "VoiceActivation", "AlwaysOn"

std::string textual(const EngineCommand& command);
std::string textual(const EngineEvent& event);
std::string textual(const EngineStartSettings& settings);
std::string textual(const TransmitSettings& settings);

namespace detail {
template <class T, class V>
struct IsAlternative;
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <class T>
concept Textual = std::is_same_v<T, EngineCommand> || std::is_same_v<T, EngineEvent> ||
                  std::is_same_v<T, EngineStartSettings> || std::is_same_v<T, TransmitSettings>;
template <class T>
concept Alternative = IsAlternative<T, EngineCommand>::value || IsAlternative<T, EngineEvent>::value;

struct NoSpecFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
    return it;
  }
  template <class Ctx>
  auto put(const std::string& s, Ctx& ctx) const {
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
}  // namespace detail

}  // namespace vl::engine

template <>
struct fmt::formatter<vl::engine::EngineCommand> : vl::engine::detail::NoSpecFormatter {
  auto format(const vl::engine::EngineCommand& v, fmt::format_context& ctx) const {
    return put(vl::engine::textual(v), ctx);
  }
};
template <>
struct fmt::formatter<vl::engine::EngineEvent> : vl::engine::detail::NoSpecFormatter {
  auto format(const vl::engine::EngineEvent& v, fmt::format_context& ctx) const {
    return put(vl::engine::textual(v), ctx);
  }
};
template <>
struct fmt::formatter<vl::engine::EngineStartSettings> : vl::engine::detail::NoSpecFormatter {
  auto format(const vl::engine::EngineStartSettings& v, fmt::format_context& ctx) const {
    return put(vl::engine::textual(v), ctx);
  }
};
template <>
struct fmt::formatter<vl::engine::TransmitSettings> : vl::engine::detail::NoSpecFormatter {
  auto format(const vl::engine::TransmitSettings& v, fmt::format_context& ctx) const {
    return put(vl::engine::textual(v), ctx);
  }
};
template <>
struct fmt::formatter<vl::engine::PttMode> : fmt::formatter<std::string_view> {
  auto format(vl::engine::PttMode v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vl::engine::name(v), ctx);
  }
};
// A single command or event struct prints as its variant would.
template <class T>
struct fmt::formatter<T, char, std::enable_if_t<vl::engine::detail::Alternative<T>>>
    : vl::engine::detail::NoSpecFormatter {
  auto format(const T& v, fmt::format_context& ctx) const {
    if constexpr (vl::engine::detail::IsAlternative<T, vl::engine::EngineCommand>::value) {
      return put(vl::engine::textual(vl::engine::EngineCommand{v}), ctx);
    } else {
      return put(vl::engine::textual(vl::engine::EngineEvent{v}), ctx);
    }
  }
};
