#pragma once
// The file `config.toml` that holds the settings record (vl/engine/settings.hpp), and the client
// identity token kept in it. Loading and saving run on the main thread only.

#include <sys/random.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vl/engine/format.hpp"
#include "vl/engine/settings.hpp"
#include "vl/protocol/records.hpp"

namespace vl::engine {

// What the engine thread starts with: the engine's share of the settings as a whole, the identity
// token and the engine's ends of the channels.
EngineStartSettings engine_start_settings(const ClientConfig& config,
                                          const protocol::ClientToken& token,
                                          CommandReceiver commands, EventSender events);

// "push_to_talk", "voice_activation", "always_on".
std::string_view ptt_mode_text(PttMode mode) noexcept;

// The file's text for a record: one `key = value` line per field in order, absent devices left out.
// Fails with the "serialize: ..." text for a value TOML cannot hold.
std::expected<std::string, std::string> render_config(const ClientConfig& config);
// The record a file's text holds, or the reader's error text (without the "parse {path}: " prefix).
std::expected<ClientConfig, std::string> parse_config(std::string_view text);

// Why a settings file that exists did not load: it was kept as `<file>.bad`, or no copy could be
// made and the file is left as it is for the run.
enum class ConfigLoadFailure : std::uint8_t { KeptAsBad, LeftUnchanged };

// What a save did: wrote the file; failed (logged); saved nothing, as saving is blocked for the
// run; or found that the file a link names changed elsewhere, which blocks saving from then on.
enum class ConfigSave : std::uint8_t { Saved, Failed, Blocked, ChangedElsewhere };

// One file, as the kernel tells files apart.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// One settings file. Remembers across calls whether saving over it is still allowed: after a
// failed load whose `.bad` copy could not be made, nothing is saved for the rest of the run.
class ConfigFile {
 public:
  explicit ConfigFile(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }
  // The settings in the file; the defaults when it is missing or cannot be loaded (logged; a
  // file over 8 KiB counts as one that cannot). Symbolic links are followed.
  ClientConfig load();
  // How the last load failed on a file that exists; nullopt after a load or a missing file.
  std::optional<ConfigLoadFailure> load_failure() const { return load_failure_; }
  // Replaces the file with the record (temporary file and rename); a failure is logged only.
  // Through a symbolic link the file it names is replaced, so the link stays, and only while it
  // is the file last loaded or saved: a path that is a link at load or now is checked first.
  ConfigSave save(const ClientConfig& config);
  // The same, with the error text instead of the log line.
  std::expected<void, std::string> try_save(const ClientConfig& config);
  bool saving_blocked() const { return saving_blocked_; }

 private:
  // Copies the file that failed to load (the file a link names) to `<that file>.bad`; when
  // the copy fails, blocks saving for the rest of the run.
  void keep_bad_copy();

  std::filesystem::path path_;
  bool saving_blocked_ = false;
  bool changed_elsewhere_ = false;
  std::optional<ConfigLoadFailure> load_failure_;
  // Whether the path was a link at load, and the file it named then or the one last saved
  // (nullopt: there was none).
  bool linked_ = false;
  std::optional<FileId> known_;
};

// `config.toml` in voice-lumna under the per-user configuration directory (XDG_CONFIG_HOME when
// absolute, else HOME/.config); the relative "config.toml" when no home directory is known.
std::filesystem::path config_path();
// The same rule for a given XDG_CONFIG_HOME (null: unset) and home directory.
std::filesystem::path config_path_for(const char* xdg_config_home,
                                      const std::optional<std::filesystem::path>& home);

// The process's settings file at config_path().
ConfigFile& process_config_file();
struct LoadedConfig {
  ClientConfig config;
  std::optional<ConfigLoadFailure> failure;  // set when a file that exists failed to load
};
// Loads the process's settings file; never fails.
LoadedConfig load_config();
// Saves to the process's settings file; a failure is logged, and the result tells what it did.
ConfigSave save_config(const ClientConfig& config);

// The secure random source of new identity tokens: the kernel's getrandom, and the device file
// read when getrandom fails. Without either the program ends (logged): a predictable token
// would let another client take this installation's identity.
struct RandomSource {
  ssize_t (*getrandom)(void* buffer, std::size_t length, unsigned int flags) = ::getrandom;
  std::filesystem::path device = "/dev/urandom";
};

// The token the record holds when `client_token_hex` is 32 hex digits (either case, kept as it
// is); otherwise a new one from `random`, stored as lower-case hex and saved.
protocol::ClientToken ensure_client_token(ClientConfig& config);
protocol::ClientToken ensure_client_token(ClientConfig& config, ConfigFile& file,
                                          const RandomSource& random = {});

}  // namespace vl::engine
