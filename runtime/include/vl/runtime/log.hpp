// Structured logging: one line per event on standard output,
//   <time> <LEVEL> <target>: <message> key=value key=value
// filtered by VOICE_LUMNA_LOG ("info" when unset or invalid), coloured unless NO_COLOR is
// non-empty. Control characters in the target, message and fields are written as escapes (\n,
// \u{1b}), so text from peers cannot forge or garble lines. Usable from any thread, also while the
// process exits.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The most verbose level a filter lets through, Off letting nothing through.
enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Field {
  std::string_view key;
  std::string value;
};

// A field whose value is any fmt-formattable value.
template <class T>
Field kv(std::string_view key, const T& value) {
  return Field{key, fmt::format("{}", value)};
}

// Reads VOICE_LUMNA_LOG and NO_COLOR and installs the filter and the stdout sink: "info"
// when the variable is unset, not valid UTF-8 or holds a directive that does not parse;
// colour unless NO_COLOR is non-empty. Safe to call more than once; later calls replace
// the filter. Before the first call the filter is "info" and colour follows NO_COLOR.
void init_from_env();

// Installs a filter from a directive text ("warn,voice_lumna::engine=debug"): directives
// separated by commas, each a level (the default for every target), `target=level`, or a
// bare `target` (every level). Levels: off, error, warn, info, debug, trace in any case, or
// 0 to 5. A target directive covers that target and the targets below it by whole `::`
// segments ("voice_lumna" covers "voice_lumna::engine", not "voice_lumna_server"); the
// longest one wins, a later one for the same target replaces an earlier. Targets no
// directive covers get the default level, off when none is given. A text without
// directives counts as unset ("info"). Returns false (and installs "info") when any
// directive does not parse.
bool set_filter(std::string_view directives);

// True when an event of this level and target would be written (or a Capture is alive).
// Cheap: one atomic load for levels above every directive.
bool enabled(Level level, std::string_view target);
// The most verbose level any directive enables, for bridging other libraries' loggers.
LevelFilter max_level();
// Standard output is flushed after every line; this is for callers about to _Exit.
void flush();
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Records every event (whatever the filter) while alive, for tests. One at a time.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of a field, or empty when the record has none of that name.
  std::string field(std::string_view key) const;
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
};

}  // namespace vl::log

// Fields are only formatted when the event passes the filter.
#define VL_LOG(level, target, message, ...)                          \
  do {                                                               \
    if (::vl::log::enabled((level), (target)))                       \
      ::vl::log::write((level), (target), (message), {__VA_ARGS__}); \
  } while (0)
#define VL_TRACE(target, message, ...) VL_LOG(::vl::log::Level::Trace, target, message, __VA_ARGS__)
#define VL_DEBUG(target, message, ...) VL_LOG(::vl::log::Level::Debug, target, message, __VA_ARGS__)
#define VL_INFO(target, message, ...) VL_LOG(::vl::log::Level::Info, target, message, __VA_ARGS__)
#define VL_WARN(target, message, ...) VL_LOG(::vl::log::Level::Warn, target, message, __VA_ARGS__)
#define VL_ERROR(target, message, ...) VL_LOG(::vl::log::Level::Error, target, message, __VA_ARGS__)
