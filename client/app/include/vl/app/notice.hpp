#pragma once
// The window's modal notice and the three notices the program raises.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl/engine/connect_error.hpp"

namespace vl::app {

// An opaque colour (red, green, blue), or with alpha where one is stated.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct NoticeButton {
  std::string label;
  std::string action;  // what a click reports; every click closes the notice
  friend bool operator==(const NoticeButton&, const NoticeButton&) = default;
};

inline constexpr std::uint8_t kSeverityInfo = 0;
inline constexpr std::uint8_t kSeverityWarning = 1;
inline constexpr std::uint8_t kSeverityError = 2;

struct Notice {
  std::string title;
  std::string message;  // cut by notice_message_text
  std::vector<NoticeButton> buttons;
  std::optional<std::string> details;  // drawn in a scroll area of bounded height
  std::uint8_t severity = kSeverityInfo;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// Server texts can be long: a message is cut after this many characters, or after this many
// line breaks, plus "…".
inline constexpr std::size_t kNoticeMessageChars = 300;
inline constexpr std::size_t kNoticeMessageLineBreaks = 8;
std::string notice_message_text(std::string_view message);

// The colour of the message by severity (severities above 2 draw as errors).
Rgb notice_message_colour(std::uint8_t severity);

// The notices; each has one button "OK" with the action "dismiss".
Notice connect_failed_notice(const engine::ConnectErrorKind& kind);
Notice connection_lost_notice(std::string_view text);
Notice hotkey_unavailable_notice(std::string_view key, std::string_view detail);

// The details text of the connect-failure notice for a kind.
std::string connect_failed_details(const engine::ConnectErrorKind& kind);

}  // namespace vl::app
