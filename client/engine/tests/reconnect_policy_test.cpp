// The reconnect rule: the attempts and their pauses, the brake on connections that do not last,
// and the give-up, on times the test gives.
#include "vl/engine/reconnect_policy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <vector>

namespace vl::engine {

// Steps as the table writes them, for a failure's message.
void PrintTo(const ReconnectStep& step, std::ostream* out) {
  *out << (step.failed ? fmt::format("failed {}; ", *step.failed) : std::string("lost; "));
  // A refused second attempt prints as "failed 2; attempt 3 after 1000 ms", the first attempt
  // after a loss as "lost; attempt 1 at once".
  if (const auto* attempt = std::get_if<ReconnectAttempt>(&step.next)) {
    *out << fmt::format("attempt {}", attempt->number);
    *out << (attempt->pause ? fmt::format(" after {} ms", attempt->pause->count())
                            : std::string(" at once"));
  } else {
    // Anything but an attempt must be the give-up: std::get throws std::bad_variant_access on
    // another alternative, so a third kind of next step would need its own branch here.
    const auto& end = std::get<ReconnectGiveUp>(step.next);
    *out << fmt::format("give up: ConnectionLost({}), failure({})", end.connection_lost,
                        end.reason);
  }
}

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// What the session tells the rule.
struct Happening {
  enum class Kind { Lost, Failed, Welcome } kind;
  milliseconds at{0};  // Lost, Welcome: from the test's start
  std::string text;    // Lost: the reason; Failed: the error's text
};
Happening lost(milliseconds at, std::string reason) {
  return {Happening::Kind::Lost, at, std::move(reason)};
}
Happening failed(std::string error) {
  return {Happening::Kind::Failed, 0ms, std::move(error)};
}
Happening welcome(milliseconds at) {
  return {Happening::Kind::Welcome, at, {}};
}

// The answers.
ReconnectStep first_attempt() {
  return {std::nullopt, ReconnectAttempt{1, std::nullopt}};
}
// `failed` is the attempt that just ended and `next` the one to come; the length of the pause
// between them follows from `failed`.
ReconnectStep retry(std::uint32_t failed, std::uint32_t next, milliseconds pause) {
  return {failed, ReconnectAttempt{next, pause}};
}
// `connection_lost` holds the latest error and `reason` the loss that began the reconnect. When
// "control stream closed" starts it and the fifth attempt ends with "quic stream: try 4", the step
// carries the later text first.
ReconnectStep give_up(std::uint32_t failed, std::string connection_lost, std::string reason) {
  return {failed, ReconnectGiveUp{std::move(connection_lost), std::move(reason)}};
}

struct Turn {
  Happening happening;
  std::optional<ReconnectStep> step{};  // none for a Welcome, which is not answered
};

std::vector<Turn> turns(std::initializer_list<std::vector<Turn>> parts) {
  std::vector<Turn> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A loss at `at` whose reconnect has its first four attempts refused: the fifth is next.
std::vector<Turn> four_refused(milliseconds at, std::string reason) {
  // The list ends with attempt 5 still open, so the case that uses it decides how that attempt
  // ends: refused, or welcomed and then lost.
  return {{lost(at, std::move(reason)), first_attempt()},
          {failed("refused"), retry(1, 2, 500ms)},
          {failed("refused"), retry(2, 3, 1000ms)},
          {failed("refused"), retry(3, 4, 2000ms)},
          {failed("refused"), retry(4, 5, 4000ms)}};
}

TEST(ReconnectPolicy, AttemptsPausesBrakeAndGiveUp) {
  struct Case {
    const char* label;
    std::vector<Turn> turns;
  };
  // The brake measures a loss against the last Welcome. Welcome at 2000 ms and loss at 11900 ms
  // are 9.9 s apart, so attempt 2 counts as failed and attempt 3 follows after 1000 ms. A loss at
  // 12000 ms is exactly 10 s later and already starts afresh with attempt 1 at once. A short
  // connection leaves the count running, which is how five of them in a row reach the give-up.
  const std::vector<Case> cases = {
      {"a loss tries at once; the pauses double; the fifth failure gives up",
       {{lost(0ms, "control stream closed"), first_attempt()},
        {failed("quic stream: try 0"), retry(1, 2, 500ms)},
        {failed("quic stream: try 1"), retry(2, 3, 1000ms)},
        {failed("quic stream: try 2"), retry(3, 4, 2000ms)},
        {failed("quic stream: try 3"), retry(4, 5, 4000ms)},
        {failed("quic stream: try 4"), give_up(5, "quic stream: try 4", "control stream closed")}}},
      {"the first connection lost at once is no failed attempt",
       {{lost(100ms, "control stream closed"), first_attempt()},
        {failed("refused"), retry(1, 2, 500ms)}}},
      {"a reconnect's connection lost 9.9 s after its Welcome failed that attempt",
       {{lost(0ms, "control stream closed"), first_attempt()},
        {failed("refused"), retry(1, 2, 500ms)},
        {welcome(2000ms)},
        {lost(11900ms, "voice channel closed"), retry(2, 3, 1000ms)},
        {failed("refused"), retry(3, 4, 2000ms)}}},
      {"lost 10 s after its Welcome: a new reconnect, with its own reason",
       turns({{{lost(0ms, "control stream closed"), first_attempt()},
               {failed("refused"), retry(1, 2, 500ms)},
               {welcome(2000ms)}},
              four_refused(12000ms, "voice channel closed"),
              {{failed("refused"), give_up(5, "refused", "voice channel closed")}}})},
      {"a connection of attempt 1 lost at once: attempt 2 after its pause",
       {{lost(100ms, "control stream closed"), first_attempt()},
        {welcome(600ms)},
        {lost(700ms, "control stream closed"), retry(1, 2, 500ms)}}},
      {"every connection dropped soon after its Welcome: the fifth gives up",
       {{lost(0ms, "control stream closed"), first_attempt()},
        {welcome(1000ms)},
        {lost(2000ms, "post chat: closed"), retry(1, 2, 500ms)},
        {welcome(3000ms)},
        {lost(4000ms, "post chat: closed"), retry(2, 3, 1000ms)},
        {welcome(6000ms)},
        {lost(7000ms, "post chat: closed"), retry(3, 4, 2000ms)},
        {welcome(10000ms)},
        {lost(11000ms, "post chat: closed"), retry(4, 5, 4000ms)},
        {welcome(16000ms)},
        {lost(17000ms, "voice channel closed"),
         give_up(5, "voice channel closed", "control stream closed")}}},
      {"a connection of the fifth attempt lost within 10 s gives up",
       turns({four_refused(0ms, "control stream closed"),
              {{welcome(20000ms)},
               {lost(29900ms, "voice channel closed"),
                give_up(5, "voice channel closed", "control stream closed")}}})},
      {"a connection of the fifth attempt that stayed up 10 s starts over",
       turns({four_refused(0ms, "control stream closed"),
              {{welcome(20000ms)}, {lost(30000ms, "voice channel closed"), first_attempt()}}})},
  };
  // The start lies far from the clock's epoch. With a start at zero, a default time point would be
  // only 100 ms before the loss in the second case and could pass for a recent Welcome.
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1000)};
  for (const auto& c : cases) {
    // Each case needs a new policy, since the answers depend on the turns before; within a case
    // all turns share it.
    ReconnectPolicy policy;
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      const Happening& h = c.turns[i].happening;
      std::optional<ReconnectStep> step;
      switch (h.kind) {
        case Happening::Kind::Lost:
          step = policy.on_lost(h.text, t0 + h.at);
          break;
        case Happening::Kind::Failed:
          step = policy.on_attempt_failed(h.text);
          break;
        case Happening::Kind::Welcome:
          policy.on_connected(t0 + h.at);
          break;
      }
      // EXPECT_EQ lets the case run on, so one wrong count can make later turns fail too: look at
      // the first one reported. The number includes the Welcomes.
      EXPECT_EQ(step, c.turns[i].step) << c.label << ", turn " << i + 1;
    }
  }
}

TEST(ReconnectPause, DoublesFromHalfASecondUpToFive) {
  // The fifth pause would double to 8000 ms and is held at 5000 ms. No case in the table above
  // gets that far, because the fifth failure gives up.
  const std::vector<std::chrono::milliseconds> expected = {500ms,  1000ms, 2000ms,
                                                           4000ms, 5000ms, 5000ms};
  for (std::uint32_t a = 1; a <= expected.size(); ++a) {
    EXPECT_EQ(reconnect_pause(a), expected[a - 1]) << a;
  }
}

}  // namespace
}  // namespace vl::engine
