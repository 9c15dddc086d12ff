#pragma once
// The single-line textual form of commands, events, the start settings and the settings record,
// for logs; each record is described beside its declaration:
//   Connect { server: "host:5000", name: "anna", admin_token: Some("<redacted>") }
//   ApplySettings { settings: EngineSettings { ptt_mode: PushToTalk, vad_threshold: 0.03, ... } }
// Secrets (the admin token, the client identity token) are always printed masked.

#include <fmt/format.h>

#include <string_view>

#include "vl/engine/commands.hpp"
#include "vl/protocol/format.hpp"

namespace vl::engine {

using describe::textual;

}  // namespace vl::engine

template <>
struct fmt::formatter<vl::engine::EngineCommand> : vl::describe::Formatter {};
template <>
struct fmt::formatter<vl::engine::EngineEvent> : vl::describe::Formatter {};
template <>
struct fmt::formatter<vl::engine::PttMode> : fmt::formatter<std::string_view> {
  auto format(vl::engine::PttMode v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vl::engine::name(v), ctx);
  }
};
