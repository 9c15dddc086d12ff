/*
 * Tests logging from the filter string to the printed line: which levels and targets pass, what is
 * read from the environment, how a line is laid out and what a capture records. Filter and
 * environment belong to the whole process, so the tests share a fixture that saves two variables
 * before each test, then restores them and sets the filter to info. Printed output is read back by
 * capturing stdout.
 */
#include "vl/runtime/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace {

using vl::log::Level;

// Restores the environment variables and the filter a test changed.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("VOICE_LUMNA_LOG");
    save("NO_COLOR");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // Runs once the variables are back, so what it reads matches the restored environment.
    // set_filter comes second because it replaces the filter this call has just set.
    vl::log::init_from_env();
    vl::log::set_filter("info");
  }
  void save(const char* name) {
    const char* v = std::getenv(name);
    // The value is copied because a later setenv may invalidate the pointer. nullopt keeps an
    // unset variable apart from an empty one, so TearDown knows whether to set or unset it.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Takes a plain function pointer, so only lambdas without captures fit. The flush comes before
  // the capture ends, so that output still pending is part of the returned text.
  static std::string output_of(void (*emit)()) {
    ::testing::internal::CaptureStdout();
    emit();
    vl::log::flush();
    return ::testing::internal::GetCapturedStdout();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// "2026-12-16T10:02:29.055181Z": UTC with microseconds.
constexpr size_t kTimestampSize = 27;
// In kShape a d stands for any digit and every other character for itself. Only the form is
// checked, so a month of 99 would pass, but a space in place of the T would not. Comparing the
// sizes first keeps both indexes in range.
bool is_timestamp(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = kShape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

struct Probe {
  Level level;
  const char* target;
  bool enabled;
};
// valid is what set_filter must return. The probes are checked even when it is false, because a
// rejected string still leaves a filter in force.
struct FilterCase {
  const char* directives;
  bool valid;
  std::vector<Probe> probes;
};

TEST_F(LogTest, FilterDirectives) {
  // Take "warn,voice_lumna=debug,voice_lumna::engine=error". The target voice_lumna::engineer does
  // not match the engine directive, since the prefix must end at a whole segment; it falls under
  // voice_lumna=debug, so Info is enabled. voice_lumna_server matches neither named target and
  // gets the bare warn, so Info is off and Warn is on.
  const std::vector<FilterCase> cases = {
      {"info",
       true,
       {{Level::Info, "voice_lumna", true},
        {Level::Debug, "voice_lumna", false},
        {Level::Error, "x", true}}},
      {"DeBuG",
       true,
       {{Level::Debug, "voice_lumna::engine", true}, {Level::Trace, "voice_lumna", false}}},
      {"off", true, {{Level::Error, "voice_lumna", false}}},
      {"0", true, {{Level::Error, "voice_lumna", false}}},
      {"5", true, {{Level::Trace, "voice_lumna", true}}},
      // Segment-bounded prefixes, the longest wins.
      {"warn,voice_lumna=debug,voice_lumna::engine=error",
       true,
       {{Level::Debug, "voice_lumna", true},
        {Level::Debug, "voice_lumna::config", true},
        {Level::Warn, "voice_lumna::engine", false},
        {Level::Error, "voice_lumna::engine::deep", true},
        {Level::Info, "voice_lumna_server", false},
        {Level::Warn, "voice_lumna_server", true},
        {Level::Info, "voice_lumna::engineer", true}}},
      // Order of directives does not matter; a later one for the same target wins.
      {"voice_lumna::engine=error,voice_lumna=trace,voice_lumna=info",
       true,
       {{Level::Debug, "voice_lumna", false}, {Level::Warn, "voice_lumna::engine", false}}},
      // Without a bare level, other targets are off; a bare target means every level.
      {"voice_lumna_server=debug",
       true,
       {{Level::Debug, "voice_lumna_server::voice", true}, {Level::Error, "voice_lumna", false}}},
      {"voice_lumna_audio",
       true,
       {{Level::Trace, "voice_lumna_audio::capture", true}, {Level::Error, "voice_lumna", false}}},
      {"voice_lumna=WARN,,debug,",
       true,
       {{Level::Info, "voice_lumna", false}, {Level::Debug, "voice_lumna_server", true}}},
      // Empty: as if unset.
      {"", true, {{Level::Info, "voice_lumna", true}, {Level::Debug, "voice_lumna", false}}},
      // One bad directive makes the whole filter "info".
      {"debug,voice_lumna=verbose",
       false,
       {{Level::Debug, "voice_lumna_server", false}, {Level::Info, "voice_lumna_server", true}}},
      {"voice_lumna=debug=trace", false, {{Level::Debug, "voice_lumna", false}}},
      {"=debug", false, {{Level::Debug, "voice_lumna", false}, {Level::Info, "voice_lumna", true}}},
      {"voice_lumna=", false, {{Level::Info, "voice_lumna", true}}},
      {" debug", false, {{Level::Debug, "voice_lumna", false}}},
      {"trace,voice_lumna[span]=debug",
       false,
       {{Level::Trace, "x", false}, {Level::Info, "x", true}}},
      {"voice lumna=debug",
       false,
       {{Level::Info, "voice_lumna", true}, {Level::Debug, "voice_lumna", false}}},
      // A word that is no level is a target.
      {"verbose", true, {{Level::Trace, "verbose::x", true}, {Level::Error, "voice_lumna", false}}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.directives);
    // Each call replaces the previous case's filter completely, so the cases need no reset between
    // them.
    EXPECT_EQ(vl::log::set_filter(c.directives), c.valid);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(vl::log::enabled(p.level, p.target), p.enabled)
          << p.target << " at " << vl::log::level_name(p.level);
    }
  }
}

TEST_F(LogTest, MaxLevelIsTheMostVerboseDirective) {
  // The maximum covers all directives, not just the bare level: the engine's debug wins here,
  // although other targets stop at warn.
  vl::log::set_filter("warn,voice_lumna::engine=debug");
  EXPECT_EQ(vl::log::max_level(), vl::log::LevelFilter::Debug);
  vl::log::set_filter("off");
  EXPECT_EQ(vl::log::max_level(), vl::log::LevelFilter::Off);
}

struct EnvCase {
  const char* value;  // nullptr: unset
  bool debug_enabled;
};

TEST_F(LogTest, FilterFromEnvironment) {
  // One literal is split before "debug" because a hex escape swallows every hex digit after it,
  // and d, e and b are hex digits. The values with bytes from \x80 up are not valid UTF-8 and must
  // fall back to info as a malformed directive does.
  const std::vector<EnvCase> cases = {
      {nullptr, false},
      {"debug", true},
      {"voice_lumna=debug", true},
      {"debug,bad=level", false},
      {"\xff\xfe"
       "debug",
       false},
      {"voice_lumna=\xc3", false},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Starts from trace so that a call which left the old filter alone would be noticed: Debug
    // would still be enabled in the cases that expect it off.
    vl::log::set_filter("trace");
    if (c.value)
      ::setenv("VOICE_LUMNA_LOG", c.value, 1);
    else
      ::unsetenv("VOICE_LUMNA_LOG");
    vl::log::init_from_env();
    EXPECT_EQ(vl::log::enabled(Level::Debug, "voice_lumna"), c.debug_enabled);
    EXPECT_TRUE(vl::log::enabled(Level::Info, "voice_lumna"));
  }
}

TEST_F(LogTest, LineLayoutWithoutColour) {
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("VOICE_LUMNA_LOG", "info", 1);
  vl::log::init_from_env();
  std::string out = output_of([] {
    VL_WARN("voice_lumna", "single-instance lock unavailable — running without it",
            vl::log::kv("err", "Permission denied"), vl::log::kv("attempt", 3));
    // Below the info filter, so it must leave no line; that is why two lines are expected from
    // three calls.
    VL_DEBUG("voice_lumna", "hidden");
    VL_INFO("voice_lumna_server::control", "client connected");
  });
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << out;
  const std::string_view rest[] = {
      "  WARN voice_lumna: single-instance lock unavailable — running without it "
      "err=Permission denied attempt=3",
      "  INFO voice_lumna_server::control: client connected",
  };
  for (size_t i = 0; i < 2; ++i) {
    // The time differs on each run, so only its shape is checked; the rest of the line, from the
    // spaces after it, must match exactly.
    EXPECT_TRUE(is_timestamp(std::string_view(lines[i]).substr(0, kTimestampSize))) << lines[i];
    EXPECT_EQ(std::string_view(lines[i]).substr(kTimestampSize), rest[i]);
  }
}

TEST_F(LogTest, ColourUnlessNoColorIsNonEmpty) {
  struct Case {
    const char* no_color;
    bool coloured;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    if (c.no_color)
      ::setenv("NO_COLOR", c.no_color, 1);
    else
      ::unsetenv("NO_COLOR");
    // Must follow the change to NO_COLOR, as this is the call that takes up the environment.
    vl::log::init_from_env();
    std::string out = output_of([] { VL_ERROR("voice_lumna", "boom"); });
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << out;
    EXPECT_NE(out.find("ERROR"), std::string::npos);
  }
}

TEST_F(LogTest, ControlCharactersAreEscaped) {
  ::setenv("NO_COLOR", "1", 1);
  vl::log::init_from_env();
  std::string out = output_of([] {
    VL_WARN("voice_lumna::engine", "kicked",
            vl::log::kv("reason", "bye\n2026-01-01T00:00:00Z  INFO x: \x1b[2Jforged\xc2\x9b"));
  });
  EXPECT_NE(out.find(R"(reason=bye\n2026-01-01T00:00:00Z  INFO x: \u{1b}[2Jforged\u{9b})"),
            std::string::npos)
      << out;
  // The one newline left is the one that ends the record.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(LogTest, CaptureRecordsEveryEventWhateverTheFilter) {
  vl::log::set_filter("off");
  std::string out;
  {
    // The inner scope ends the capture before the last check of the test, which then sees the
    // filter alone.
    vl::log::Capture capture;
    out = output_of([] {
      VL_TRACE("voice_lumna::config", "config loaded from {}", vl::log::kv("path", "/tmp/x"));
      VL_ERROR("voice_lumna", "fatal");
    });
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Trace);
    EXPECT_EQ(records[0].target, "voice_lumna::config");
    EXPECT_EQ(records[0].field("path"), "/tmp/x");
    EXPECT_EQ(records[0].field("missing"), "");
    EXPECT_TRUE(capture.contains(Level::Error, "voice_lumna", "fatal"));
    EXPECT_FALSE(capture.contains(Level::Warn, "voice_lumna", "fatal"));
  }
  EXPECT_EQ(out, "");  // the filter still governs the output
  EXPECT_FALSE(vl::log::enabled(Level::Error, "voice_lumna"));
}

// Four threads log 500 events each while a fifth switches the filter 200 times. The capture must
// hold all 4 * 500 = 2000, whichever filter was in force at the time. How many lines are printed
// depends on timing, so the output is checked line by line and not counted.
TEST_F(LogTest, ConcurrentWritersAndFilterChanges) {
  vl::log::Capture capture;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i)
        VL_INFO("voice_lumna::engine", "tick", vl::log::kv("t", t), vl::log::kv("i", i));
    });
  }
  threads.emplace_back([] {
    // The last round, i = 199, is odd and leaves the filter off; TearDown sets it back to info.
    for (int i = 0; i < 200; ++i) vl::log::set_filter(i % 2 ? "off" : "info");
  });
  for (auto& th : threads) th.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(capture.records().size(), 2000u);
  // Whole lines only, never interleaved.
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);)
    EXPECT_NE(l.find("voice_lumna::engine: tick t="), std::string::npos) << l;
}

}  // namespace
