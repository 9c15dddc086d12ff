/*
 * Decides which log records pass and writes those that do to standard output as escaped lines. One
 * process-wide State holds the sink, the installed filters and the records kept for tests. A
 * directive text is parsed into a Filter that no longer changes once install() publishes it
 * through an atomic pointer, which enabled() and write() read without a lock. While a Capture
 * lives, write() also stores records as given, before the filter is asked.
 */
#include "vl/runtime/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "vl/runtime/utf8.hpp"

namespace vl::log {
namespace {

// The level for `target` and for the targets below it, as covers() matches them.
struct Directive {
  std::string target;
  LevelFilter level;
};

// A parsed directive text: per-target levels (longest target first) and the level for
// every other target.
struct Filter {
  std::vector<Directive> directives;
  LevelFilter fallback = LevelFilter::Off;
  // The most verbose level among `fallback` and the directives. It must be worked out again
  // whenever either changes, because enabled() rejects by it before looking at any directive.
  LevelFilter max = LevelFilter::Off;

  static Filter info() {
    Filter f;
    f.fallback = LevelFilter::Info;
    f.max = LevelFilter::Info;
    return f;
  }
  bool enabled(Level level, std::string_view target) const;
};

// Puts a record's level on the scale of LevelFilter, so that the two can be compared as numbers. A
// value outside the enum counts as Trace and passes only the most verbose filter.
int verbosity(Level level) {
  switch (level) {
    case Level::Trace:
      return static_cast<int>(LevelFilter::Trace);
    case Level::Debug:
      return static_cast<int>(LevelFilter::Debug);
    case Level::Info:
      return static_cast<int>(LevelFilter::Info);
    case Level::Warn:
      return static_cast<int>(LevelFilter::Warn);
    case Level::Error:
      return static_cast<int>(LevelFilter::Error);
  }
  return static_cast<int>(LevelFilter::Trace);
}

bool allows(LevelFilter filter, Level level) {
  // A filter admits its own level and the less verbose ones: Info lets Warn through and stops
  // Debug. Off stops them all.
  return verbosity(level) <= static_cast<int>(filter);
}

// `prefix` matches whole `::`-separated path segments only: "voice_lumna" covers
// "voice_lumna::engine" but not "voice_lumna_server".
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (!allows(max, level)) return false;
  // The first directive that covers the target decides, even when it is stricter than `fallback`.
  // With "info,net=debug,net::tls=off", the target net::tls::read meets net::tls before net and is
  // silenced, net::dns gets debug, and other targets get info.
  for (const Directive& d : directives) {
    if (covers(d.target, target)) return allows(d.level, level);
  }
  return allows(fallback, level);
}

// Folds ASCII letters only, so the result does not depend on the process locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (iequals(text, name)) return level;
  }
  // Numeric levels, 0 (off) to 5 (trace).
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
    return static_cast<LevelFilter>(text[0] - '0');
  return std::nullopt;
}

// Spaces are not accepted, so "info, net=debug" fails as a whole on the item " net=debug".
bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

// One directive: "level", "target" (everything for that target) or "target=level".
bool add_directive(Filter& filter, std::string_view text) {
  // Levels are tried first: a bare "debug" or "3" sets the fallback and can't name a target. When
  // several bare levels are given, the last one wins.
  if (auto level = parse_level(text)) {
    filter.fallback = *level;
    return true;
  }
  std::string_view target = text;
  LevelFilter level = LevelFilter::Trace;
  // Splits at the first '='. "net=" fails because an empty level does not parse, and "=debug"
  // fails later on its empty target.
  if (auto eq = text.find('='); eq != std::string_view::npos) {
    target = text.substr(0, eq);
    auto parsed = parse_level(text.substr(eq + 1));
    if (!parsed) return false;
    level = *parsed;
  }
  if (!valid_target(target)) return false;
  auto same = std::find_if(filter.directives.begin(), filter.directives.end(),
                           [&](const Directive& d) { return d.target == target; });
  if (same != filter.directives.end()) {
    same->level = level;  // a later directive for the same target wins
  } else {
    filter.directives.push_back(Directive{std::string(target), level});
  }
  return true;
}

// nullopt when any directive does not parse. A text without directives counts as unset.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    // Without a comma left, `comma` is npos and substr takes the whole rest. Empty items are
    // skipped, so "info,,net=debug" and a trailing comma are accepted.
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) {
      if (!add_directive(filter, item)) return std::nullopt;
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Only a text without a single item gets the default. "net=debug" alone leaves `fallback` at
  // Off, which silences every other target.
  if (!any) return Filter::info();
  // Longest first is what makes the first match in Filter::enabled() the most specific one. Two
  // different targets of equal length can't both cover the same name, so their order does not
  // matter.
  std::stable_sort(
      filter.directives.begin(), filter.directives.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.max = filter.fallback;
  for (const Directive& d : filter.directives) filter.max = std::max(filter.max, d.level);
  return filter;
}

// Control characters in logged text (peer-supplied reasons, paths) would let it forge
// or garble lines; they are written as escapes.
void append_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c1) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Yields only the five levels that LevelFlag has a text for.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Our level names, right-aligned to five columns, inside spdlog's colour range.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text = " INFO";
    switch (msg.level) {
      case spdlog::level::trace:
        text = "TRACE";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      case spdlog::level::warn:
        text = " WARN";
        break;
      case spdlog::level::err:
        text = "ERROR";
        break;
      default:
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // A formatter copies its custom flags through this when it is itself cloned.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// Set but empty counts as not set.
bool no_color_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

struct State {
  State() : sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(color_mode())) {
    auto formatter =
        std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // The flag has to be registered before set_pattern, which looks up '*' while it compiles the
    // pattern. %^ and %$ bound the coloured part, and %n prints the record's target.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    // From here on `current` is not null, so readers load it without a check.
    install(Filter::info());
  }

  static spdlog::color_mode color_mode() {
    // Does not ask whether the output is a terminal: colours are written to a pipe or file too
    // unless NO_COLOR is set.
    return no_color_from_env() ? spdlog::color_mode::never : spdlog::color_mode::always;
  }

  void install(Filter filter) {
    std::lock_guard lock(filters_mutex);
    filters.push_back(std::make_unique<const Filter>(std::move(filter)));
    // The release store pairs with the acquire loads of the readers: whoever sees the new pointer
    // also sees the finished Filter behind it.
    current.store(filters.back().get(), std::memory_order_release);
  }

  // Thread-safe itself (_mt); colour mode changed only by init_from_env.
  std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> sink;
  // Every filter ever installed stays alive, so a reader of `current` never sees a freed
  // one; filters are replaced a handful of times per process. Written under filters_mutex.
  std::mutex filters_mutex;
  std::vector<std::unique_ptr<const Filter>> filters;
  // Read lock-free by enabled()/write() on every thread; written by install().
  std::atomic<const Filter*> current{nullptr};

  // Capture: `capturing` is read lock-free by enabled(); the records are guarded by
  // capture_mutex, written by write() on any thread and read by the test.
  std::atomic<int> capturing{0};
  mutable std::mutex capture_mutex;
  std::vector<Record> captured;
};

// Immortal: threads still running while the process exits may go on logging.
State& state() {
  // The static's initialisation is thread-safe, so the first callers may race here.
  static State& s = *std::make_unique<State>().release();
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void init_from_env() {
  State& s = state();
  s.sink->set_color_mode(State::color_mode());
  const char* value = std::getenv("VOICE_LUMNA_LOG");
  std::optional<Filter> filter;
  // The null test must come first, as the check builds a string_view from the pointer. A text that
  // is not UTF-8 is treated like an unset variable.
  if (value != nullptr && runtime::is_valid_utf8(value)) filter = parse_filter(value);
  s.install(filter ? std::move(*filter) : Filter::info());
}

bool set_filter(std::string_view directives) {
  std::optional<Filter> filter = parse_filter(directives);
  // A text that does not parse still replaces the filter in force, with the info default; the
  // result tells the caller so.
  state().install(filter ? std::move(*filter) : Filter::info());
  return filter.has_value();
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  // Capturing lets everything through, so that a test sees records the filter would hide from the
  // output.
  if (s.capturing.load(std::memory_order_relaxed) > 0) return true;
  return s.current.load(std::memory_order_acquire)->enabled(level, target);
}

LevelFilter max_level() {
  return state().current.load(std::memory_order_acquire)->max;
}

void flush() {
  state().sink->flush();
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  State& s = state();
  if (s.capturing.load(std::memory_order_relaxed) > 0) {
    // Built before the lock is taken, to keep the copying out of the critical section.
    Record record{level, std::string(target), std::string(message), {}};
    for (const Field& f : fields) record.fields.emplace_back(std::string(f.key), f.value);
    std::lock_guard lock(s.capture_mutex);
    // Asked again under the mutex: the last Capture may have ended since the first look, and a
    // record stored now would stay behind after its clear().
    if (s.capturing.load(std::memory_order_relaxed) > 0) s.captured.push_back(std::move(record));
  }
  if (!s.current.load(std::memory_order_acquire)->enabled(level, target)) return;
  std::string line;
  line.reserve(message.size() + 32 * fields.size());
  append_escaped(line, message);
  for (const Field& f : fields) {
    // Fields follow the message as " key=value". Keys and values are escaped like the message, so
    // a newline in a value can't start a new line.
    line += ' ';
    append_escaped(line, f.key);
    line += '=';
    append_escaped(line, f.value);
  }
  std::string name;
  append_escaped(name, target);
  // log_msg only refers to `name` and `line`, which live until the sink has returned.
  s.sink->log(spdlog::details::log_msg(name, to_spdlog(level), line));
}

// The first field with that key; a missing key reads the same as an empty value.
std::string Record::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

Capture::Capture() {
  State& s = state();
  std::lock_guard lock(s.capture_mutex);
  // Cleared in the same critical section that raises the count, so the list starts without older
  // records.
  s.captured.clear();
  s.capturing.fetch_add(1, std::memory_order_relaxed);
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.capture_mutex);
  // fetch_sub returns the count before the subtraction: 1 means that the last Capture is ending.
  if (s.capturing.fetch_sub(1, std::memory_order_relaxed) == 1) s.captured.clear();
}

std::vector<Record> Capture::records() const {
  State& s = state();
  std::lock_guard lock(s.capture_mutex);
  // A copy, since other threads may append as soon as the mutex is released.
  return s.captured;
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
  State& s = state();
  std::lock_guard lock(s.capture_mutex);
  return std::any_of(s.captured.begin(), s.captured.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

}  // namespace vl::log
