// Error values of the runtime primitives.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace vl::runtime {

// Why a send was refused. The value offered is left with the caller.
struct SendError {
  enum Kind {
    Closed,  // the receiving side is gone or closed (a one-shot: or it already sent)
    Full,    // a bounded channel holds its capacity
  };
  constexpr SendError(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor)
  constexpr std::string_view message() const {
    return kind == Closed ? "channel closed" : "channel full";
  }
  constexpr bool operator==(const SendError&) const = default;
  Kind kind;
};

// Why nothing was received.
struct RecvError {
  enum Kind {
    Empty,      // try_recv: nothing queued yet
    Timeout,    // a blocking receive reached its time limit
    Closed,     // every sender is gone and nothing is left
    Cancelled,  // the awaiting operation was cancelled; nothing was taken
  };
  constexpr RecvError(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor)
  constexpr std::string_view message() const {
    switch (kind) {
      case Empty:
        return "channel empty";
      case Timeout:
        return "timed out waiting on channel";
      case Closed:
        return "channel closed";
      case Cancelled:
        return "receive cancelled";
    }
    return "channel closed";
  }
  constexpr bool operator==(const RecvError&) const = default;
  Kind kind;
};

// with_timeout: the time limit passed before the operation finished.
struct TimedOut {
  constexpr std::string_view message() const { return "deadline has elapsed"; }
  constexpr bool operator==(const TimedOut&) const = default;
};

}  // namespace vl::runtime

template <>
struct fmt::formatter<vl::runtime::SendError> : fmt::formatter<std::string_view> {
  auto format(const vl::runtime::SendError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<vl::runtime::RecvError> : fmt::formatter<std::string_view> {
  auto format(const vl::runtime::RecvError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<vl::runtime::TimedOut> : fmt::formatter<std::string_view> {
  auto format(const vl::runtime::TimedOut& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
