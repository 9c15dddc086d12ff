#include "vl/engine/config.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "user_dirs.hpp"
#include "vl/engine/format.hpp"
#include "vl/protocol/format.hpp"
#include "vl/protocol/hex_token.hpp"
#include "vl/runtime/links.hpp"
#include "vl/runtime/log.hpp"
#include "vl/runtime/utf8.hpp"

#ifndef VL_DEFAULT_SERVER_HOST
#error "VL_DEFAULT_SERVER_HOST must name the deployment's server host"
#endif

namespace vl::engine {

namespace {

constexpr std::string_view kTarget = "voice_lumna::config";

using protocol::Presence;
template <class T>
using Read = std::expected<T, std::string>;

// ---- reading

// How a found value is named in a type error.
std::string found_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string {:?}", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    default:
      return found_value(node);
  }
}

std::unexpected<std::string> invalid_type(const toml::node& node, std::string_view wanted) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", found_value(node), wanted));
}

Read<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, "a string");
}

Read<float> read_float(const toml::node& node) {
  double value = 0;
  if (const auto* f = node.as_floating_point()) {
    value = f->get();
  } else if (const auto* i = node.as_integer()) {
    value = static_cast<double>(i->get());
  } else {
    return invalid_type(node, "f32");
  }
  // From halfway past the largest float on, the nearest float is an infinity (a cast would be
  // undefined there).
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (std::fabs(value) >= 0x1.ffffffp127) return value < 0 ? -kInfinity : kInfinity;
  return static_cast<float>(value);
}

Read<std::uint64_t> read_u64(const toml::node& node) {
  const auto* i = node.as_integer();
  if (i == nullptr) return invalid_type(node, "u64");
  if (i->get() < 0)
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", i->get()));
  return static_cast<std::uint64_t>(i->get());
}

Read<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return invalid_type(node, "a boolean");
}

// An enumeration's names in the file, in value order.
template <class E>
struct EnumNames {
  std::span<const std::string_view> names;
};

constexpr std::string_view kPttModeNames[] = {"push_to_talk", "voice_activation", "always_on"};
constexpr EnumNames<PttMode> kPttModes{kPttModeNames};
// The file names a presence as the protocol does.
constexpr EnumNames<Presence> kPresences{describe::kEnumNames<Presence>};

template <class E>
Read<E> enum_by_name(std::string_view text, const EnumNames<E>& names) {
  for (std::size_t i = 0; i < names.names.size(); ++i)
    if (names.names[i] == text) return static_cast<E>(i);
  std::string list;
  for (const std::string_view name : names.names)
    list += fmt::format("{}`{}`", list.empty() ? "" : ", ", name);
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", text, list));
}

// A name, or a table with exactly one name whose value is an empty table.
template <class E>
Read<E> read_config_enum(const toml::node& node, const EnumNames<E>& names) {
  if (const auto* s = node.as_string()) return enum_by_name(std::string_view(s->get()), names);
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(std::string("wanted string or table"));
  if (table->empty())
    return std::unexpected(std::string("wanted exactly 1 element, found 0 elements"));
  if (table->size() > 1)
    return std::unexpected(std::string("wanted exactly 1 element, more than 1 element"));
  // The iterator owns the pair it hands out: keep it alive.
  const auto first = table->begin();
  const auto& [key, value] = *first;
  auto variant = enum_by_name(key.str(), names);
  if (!variant) return variant;
  const auto* inner = value.as_table();
  if (inner == nullptr)
    return std::unexpected(fmt::format("expected table, found {}", type_name(value)));
  if (!inner->empty()) return std::unexpected(std::string("expected empty table"));
  return variant;
}

// A value of the field's type: each type has one way to be read.
template <class M>
Read<M> read_value(const toml::node& node) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
    return read_string(node);
  } else if constexpr (std::is_same_v<M, PttMode>) {
    return read_config_enum(node, kPttModes);
  } else if constexpr (std::is_same_v<M, Presence>) {
    return read_config_enum(node, kPresences);
  } else if constexpr (std::is_same_v<M, float>) {
    return read_float(node);
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return read_u64(node);
  } else {
    static_assert(std::is_same_v<M, bool>, "no way to read this settings field");
    return read_bool(node);
  }
}

// Stores one key's value into the record; false for a key the record does not know. Each key is
// the name of a field of the record.
Read<bool> read_field(ClientConfig& config, std::string_view key, const toml::node& node) {
  Read<bool> known = false;
  describe::for_each_field<ClientConfig>([&](const auto& f) {
    if (f.name != key) return;
    auto& field = config.*(f.member);
    auto value = read_value<std::remove_cvref_t<decltype(field)>>(node);
    if (!value) {
      known = std::unexpected(std::move(value.error()));
      return;
    }
    field = std::move(*value);
    known = true;
  });
  return known;
}

// ---- writing

// A TOML basic string: quotes, backslashes and control characters escaped, the rest as it is.
void append_basic_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned>(c));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
}

// The float widened to 64 bits in its shortest round-trip text, always with a "." or exponent.
void append_float(std::string& out, float value) {
  const double wide = value;
  if (std::isnan(wide)) {
    out.append("nan");
    return;
  }
  if (std::isinf(wide)) {
    out.append(wide > 0 ? "inf" : "-inf");
    return;
  }
  char text[32];
  const auto end = std::to_chars(std::begin(text), std::end(text), wide).ptr;
  const std::string_view digits(text, static_cast<std::size_t>(end - text));
  out.append(digits);
  if (digits.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

class Writer {
 public:
  std::expected<std::string, std::string> finish() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return std::move(out_);
  }
  void string(std::string_view key, std::string_view value) {
    if (!runtime::is_valid_utf8(value)) {
      fail(fmt::format("serialize: `{}` is not valid UTF-8", key));
      return;
    }
    start(key);
    append_basic_string(out_, value);
    out_.push_back('\n');
  }
  void optional_string(std::string_view key, const std::optional<std::string>& value) {
    if (value) string(key, *value);
  }
  void presence(std::string_view key, Presence value) { string(key, describe::enum_name(value)); }
  void boolean(std::string_view key, bool value) {
    start(key);
    out_.append(value ? "true\n" : "false\n");
  }
  void unsigned_integer(std::string_view key, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(fmt::format("serialize: `{}` = {} is out of range for a TOML integer", key, value));
      return;
    }
    start(key);
    fmt::format_to(std::back_inserter(out_), "{}\n", value);
  }
  void floating(std::string_view key, float value) {
    start(key);
    append_float(out_, value);
    out_.push_back('\n');
  }
  // The line for a field of the record, by its type.
  template <class M>
  void field(std::string_view key, const M& value) {
    if constexpr (std::is_same_v<M, std::string>) {
      string(key, value);
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      optional_string(key, value);
    } else if constexpr (std::is_same_v<M, PttMode>) {
      string(key, ptt_mode_text(value));
    } else if constexpr (std::is_same_v<M, Presence>) {
      presence(key, value);
    } else if constexpr (std::is_same_v<M, float>) {
      floating(key, value);
    } else if constexpr (std::is_same_v<M, std::uint64_t>) {
      unsigned_integer(key, value);
    } else {
      static_assert(std::is_same_v<M, bool>, "no way to write this settings field");
      boolean(key, value);
    }
  }

 private:
  void start(std::string_view key) {
    out_.append(key);
    out_.append(" = ");
  }
  void fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
  }
  std::string out_;
  std::string error_;
};

// ---- files

// Far above what the program writes (one line per setting), and low enough that a larger file
// is refused before the TOML reader, which recurses on nesting, sees it.
constexpr std::size_t kMaxConfigBytes = 8 * 1024;

FileId file_id(const struct stat& st) {
  return FileId{.device = st.st_dev, .inode = st.st_ino};
}

// The file `path` names, links followed; nullopt when nothing is there.
std::optional<FileId> file_id_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id(st);
}

// Opens `path` for reading without waiting (a FIFO or a device would hold the start forever),
// and keeps it open only when it is a regular file.
std::expected<int, std::string> open_regular(const std::filesystem::path& path, FileId* id) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected(fmt::format("read {}: {}", path.string(), detail::os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("read {}: not a regular file", path.string()));
  }
  if (id != nullptr) *id = file_id(st);
  return fd;
}

// The bytes of the settings file at `path`, and in `id` the file that was read.
Read<std::string> read_config_file(const std::filesystem::path& path, FileId* id) {
  auto failed = [&](std::string_view why) {
    return std::unexpected(fmt::format("read {}: {}", path.string(), why));
  };
  const auto opened = open_regular(path, id);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  std::string bytes;
  char chunk[4096];
  while (bytes.size() <= kMaxConfigBytes) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return failed(detail::os_error_text(error));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kMaxConfigBytes) return failed("larger than 8192 bytes");
  return bytes;
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_setting(std::string_view key) {
  bool known = false;
  describe::for_each_field<ClientConfig>([&](const auto& f) { known = known || f.name == key; });
  return known;
}

// Whether what a link names is a settings file at all, whatever its values: empty, or TOML
// within the size limit whose every top-level key is a setting. Anything else (a file linked by
// mistake, a system file) is the user's, never this program's to copy or replace.
std::expected<void, std::string> reads_as_settings(const Read<std::string>& bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  if (!runtime::is_valid_utf8(*bytes)) return std::unexpected(std::string("not valid UTF-8"));
  auto parsed = toml::parse(*bytes);
  if (!parsed) return std::unexpected(fmt::format("not TOML: {}", parsed.error().description()));
  for (const auto& [key, node] : parsed.table()) {
    if (!is_setting(key.str()))
      return std::unexpected(fmt::format("`{}` is no setting", key.str()));
  }
  return {};
}

int write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes a temporary file (mode 0600) beside `path` through `fill` (0 or an errno value) and
// renames it over `path`, so the old file stays whole until the new one is complete. `written`,
// when given, receives the new file.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              const std::function<int(int fd)>& fill,
                                              FileId* written = nullptr) {
  std::string temp = path.string() + ".XXXXXX";
  auto failed = [&](int error) {
    return std::unexpected(
        fmt::format("write {}: {}", path.string(), detail::os_error_text(error)));
  };
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  int error = fill(fd);
  struct stat st {};
  if (error == 0 && written != nullptr) {
    if (::fstat(fd, &st) == 0) {
      *written = file_id(st);
    } else {
      error = errno;
    }
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return failed(error);
  }
  return {};
}

// Copies the regular file `from` over `to`, streamed: a file that failed to load may be of any
// size.
std::expected<void, std::string> copy_file_over(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  const auto opened = open_regular(from, nullptr);
  if (!opened) return std::unexpected(opened.error());
  const int in = *opened;
  auto copied = replace_file(to, [&](int out) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(in, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      if (const int error = write_all(out, std::string_view(chunk, static_cast<std::size_t>(n))))
        return error;
    }
  });
  ::close(in);
  return copied;
}

// ---- token

// Only a secure source will do: a predictable token would let another client take this
// installation's identity.
protocol::ClientToken secure_random_token(const RandomSource& random) {
  protocol::ClientToken token{};
  std::size_t done = 0;
  while (done < token.size()) {
    const ssize_t n = random.getrandom(token.data() + done, token.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == token.size()) return token;
  const int fd = ::open(random.device.c_str(), O_RDONLY | O_CLOEXEC);
  done = 0;
  while (fd >= 0 && done < token.size()) {
    const ssize_t n = ::read(fd, token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (done == token.size()) return token;
  VL_ERROR(kTarget, "no secure random source for the client identity token");
  log::flush();
  std::abort();
}

}  // namespace

std::string default_server_address() noexcept {
  return std::string(VL_DEFAULT_SERVER_HOST) + ":5000";
}

std::string_view ptt_mode_text(PttMode mode) noexcept {
  const auto index = static_cast<std::size_t>(mode);
  return index < std::size(kPttModeNames) ? kPttModeNames[index] : "voice_activation";
}

std::expected<std::string, std::string> render_config(const ClientConfig& config) {
  Writer w;
  // Every field, secrets too: the file is where the identity token is kept.
  describe::for_each_field<ClientConfig>(
      [&](const auto& f) { w.field(f.name, config.*(f.member)); });
  return std::move(w).finish();
}

std::expected<ClientConfig, std::string> parse_config(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) {
    const auto& error = parsed.error();
    return std::unexpected(fmt::format("line {}, column {}: {}", error.source().begin.line,
                                       error.source().begin.column, error.description()));
  }
  const toml::table& table = parsed.table();
  // The table is ordered by key; walk it in file order so the first bad value is reported.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second->source().begin < b.second->source().begin;
  });
  ClientConfig config;
  for (const auto& [key, node] : entries) {
    if (auto known = read_field(config, key, *node); !known) {
      const auto& at = node->source().begin;
      return std::unexpected(
          fmt::format("line {}, column {}, key `{}`: {}", at.line, at.column, key, known.error()));
    }
  }
  return config;
}

ConfigFile::ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}

ClientConfig ConfigFile::load() {
  load_failure_.reset();
  linked_ = is_link(path_);
  known_.reset();
  struct stat st {};
  const bool found = ::stat(path_.c_str(), &st) == 0;
  // A dangling link is a missing file too: saving creates what it names.
  if (!found && errno == ENOENT) {
    VL_DEBUG(kTarget, fmt::format("no config yet at {}", path_.string()));
    return ClientConfig{};
  }
  if (found) known_ = file_id(st);
  FileId read{};
  auto bytes = read_config_file(path_, &read);
  if (bytes) known_ = read;
  if (linked_) {
    if (auto settings = reads_as_settings(bytes); !settings) {
      VL_WARN(kTarget, "config load failed — using defaults",
              log::Field{"err", fmt::format("{} links to no settings file: {}", path_.string(),
                                            settings.error())});
      saving_blocked_ = true;
      VL_WARN(kTarget, fmt::format("{} is left as it is — settings will not be saved this run",
                                   path_.string()));
      load_failure_ = ConfigLoadFailure::LeftUnchanged;
      return ClientConfig{};
    }
  }
  Read<ClientConfig> config = std::unexpected(std::string());
  if (!bytes) {
    config = std::unexpected(bytes.error());
  } else if (!runtime::is_valid_utf8(*bytes)) {
    config =
        std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path_.string()));
  } else if (config = parse_config(*bytes); !config) {
    config = std::unexpected(fmt::format("parse {}: {}", path_.string(), config.error()));
  }
  if (config) {
    VL_DEBUG(kTarget, fmt::format("config loaded from {}", path_.string()));
    return *config;
  }
  VL_WARN(kTarget, "config load failed — using defaults", log::Field{"err", config.error()});
  keep_bad_copy();
  load_failure_ = saving_blocked_ ? ConfigLoadFailure::LeftUnchanged : ConfigLoadFailure::KeptAsBad;
  return ClientConfig{};
}

void ConfigFile::keep_bad_copy() {
  auto kept = [&]() -> std::expected<std::filesystem::path, std::string> {
    auto target = runtime::resolve_links(path_);
    if (!target) return target;
    std::filesystem::path bad = *target;
    bad += ".bad";
    if (auto copied = copy_file_over(*target, bad); !copied) return std::unexpected(copied.error());
    return bad;
  }();
  if (kept) {
    VL_WARN(kTarget, fmt::format("the config that failed to load is kept as {}", kept->string()));
    return;
  }
  saving_blocked_ = true;
  VL_WARN(kTarget,
          fmt::format("no copy of {} could be kept — settings will not be saved this run",
                      path_.string()),
          log::Field{"err", kept.error()});
}

ConfigSave ConfigFile::save(const ClientConfig& config) {
  // The one WARN line was written when saving was blocked.
  if (saving_blocked_) return ConfigSave::Blocked;
  auto saved = try_save(config);
  if (saved) return ConfigSave::Saved;
  if (changed_elsewhere_) {
    VL_WARN(kTarget, fmt::format("{} changed elsewhere — settings will not be saved this run",
                                 path_.string()));
    return ConfigSave::ChangedElsewhere;
  }
  VL_WARN(kTarget, "config save failed", log::Field{"err", saved.error()});
  return ConfigSave::Failed;
}

std::expected<void, std::string> ConfigFile::try_save(const ClientConfig& config) {
  if (saving_blocked_)
    return std::unexpected(fmt::format("{} is kept as it is this run", path_.string()));
  auto target = runtime::resolve_links(path_);
  if (!target) return std::unexpected(std::move(target.error()));
  // Through a link, only the file this program read or last wrote may be replaced: one the
  // link names since (pointed elsewhere, or a target that appeared) is someone else's.
  if ((linked_ || is_link(path_)) && file_id_at(*target) != known_) {
    saving_blocked_ = true;
    changed_elsewhere_ = true;
    return std::unexpected(
        fmt::format("{} changed elsewhere since it was read or written", path_.string()));
  }
  if (auto dir = detail::make_private_dirs(target->parent_path()); !dir) return dir;
  auto text = render_config(config);
  if (!text) return std::unexpected(std::move(text.error()));
  FileId written{};
  auto replaced = replace_file(
      *target, [&](int fd) { return write_all(fd, *text); }, &written);
  if (replaced) known_ = written;
  return replaced;
}

std::filesystem::path config_path_for(const char* xdg_config_home,
                                      const std::optional<std::filesystem::path>& home) {
  if (auto dir = detail::xdg_directory(xdg_config_home, home, ".config"))
    return *dir / "voice-lumna" / "config.toml";
  return "config.toml";
}

std::filesystem::path config_path() {
  return config_path_for(std::getenv("XDG_CONFIG_HOME"), detail::home_directory());
}

ConfigFile& process_config_file() {
  static ConfigFile file(config_path());
  return file;
}

LoadedConfig load_config() {
  ConfigFile& file = process_config_file();
  ClientConfig config = file.load();
  return LoadedConfig{std::move(config), file.load_failure()};
}

ConfigSave save_config(const ClientConfig& config) {
  return process_config_file().save(config);
}

protocol::ClientToken ensure_client_token(ClientConfig& config) {
  return ensure_client_token(config, process_config_file());
}

protocol::ClientToken ensure_client_token(ClientConfig& config, ConfigFile& file,
                                          const RandomSource& random) {
  if (auto token = protocol::parse_hex_token(config.client_token_hex)) return *token;
  const protocol::ClientToken token = secure_random_token(random);
  config.client_token_hex = protocol::hex_token(token);
  file.save(config);
  return token;
}

EngineStartSettings engine_start_settings(const ClientConfig& config,
                                          const protocol::ClientToken& token,
                                          CommandReceiver commands, EventSender events) {
  return EngineStartSettings{
      .commands = std::move(commands),
      .events = std::move(events),
      .settings = static_cast<const EngineSettings&>(config),
      .client_token = token,
  };
}

}  // namespace vl::engine
