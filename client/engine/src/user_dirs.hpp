#pragma once
// The per-user directories after the XDG base directory rules, shared by the settings file and
// the single-instance lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vl::engine::detail {

// $HOME when set and non-empty, else the home directory of the user's passwd entry.
std::optional<std::filesystem::path> home_directory();

// `xdg` when it holds an absolute path, else `home`/`fallback`; nullopt without either.
std::optional<std::filesystem::path> xdg_directory(const char* xdg,
                                                   const std::optional<std::filesystem::path>& home,
                                                   const char* fallback);

// Creates `dir` and each missing ancestor with mode 0700; existing directories stay as they are.
// Fails with "mkdir {dir}: {error}".
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

// The system's text for an errno value.
std::string os_error_text(int error);

}  // namespace vl::engine::detail
