#include "vl/protocol/format.hpp"

namespace vl::protocol {

std::string_view name(Role v) noexcept {
  switch (v) {
    case Role::Member:
      return "Member";
    case Role::Admin:
      return "Admin";
  }
  return "Unknown";
}

std::string_view name(Presence v) noexcept {
  switch (v) {
    case Presence::Online:
      return "Online";
    case Presence::Afk:
      return "Afk";
    case Presence::Dnd:
      return "Dnd";
  }
  return "Unknown";
}

std::string_view name(ChannelKind v) noexcept {
  switch (v) {
    case ChannelKind::Voice:
      return "Voice";
    case ChannelKind::Threaded:
      return "Threaded";
  }
  return "Unknown";
}

std::string_view name(ErrorCode v) noexcept {
  switch (v) {
    case ErrorCode::ProtocolVersionMismatch:
      return "ProtocolVersionMismatch";
    case ErrorCode::UnknownChannel:
      return "UnknownChannel";
    case ErrorCode::NotAuthenticated:
      return "NotAuthenticated";
    case ErrorCode::ProtocolError:
      return "ProtocolError";
    case ErrorCode::ServerFull:
      return "ServerFull";
  }
  return "Unknown";
}

}  // namespace vl::protocol

namespace vl::describe {

void append_quoted(fmt::memory_buffer& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append(std::string_view("\\\""));
        break;
      case '\\':
        out.append(std::string_view("\\\\"));
        break;
      case '\n':
        out.append(std::string_view("\\n"));
        break;
      case '\r':
        out.append(std::string_view("\\r"));
        break;
      case '\t':
        out.append(std::string_view("\\t"));
        break;
      default:
        // Other control characters would break the single line.
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace vl::describe
