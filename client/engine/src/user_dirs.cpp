/*
 * Finds the user's home and XDG directories and creates private directories on demand. Lookups
 * return nullopt when nothing usable is set, while directory creation passes an errno value up
 * through the recursion and turns it into text at the end.
 */
#include "user_dirs.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace vl::engine::detail {

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest, hence the fallback size. The strings in
  // entry point into this buffer, so pw_dir is copied into the returned path before the buffer
  // goes away.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return std::nullopt;
  return found->pw_dir;
}

std::optional<std::filesystem::path> xdg_directory(const char* xdg,
                                                   const std::optional<std::filesystem::path>& home,
                                                   const char* fallback) {
  // A relative value is ignored: "cache" leads to the fallback under home, just as an unset
  // variable does.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  if (home) return *home / fallback;
  return std::nullopt;
}

namespace {

// 0 or the errno value that stopped it.
int make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // Ancestors are made first: for /a/b/c with only /a present, b is created and then c. The root
  // is its own parent, so the comparison stops the recursion there.
  if (const auto parent = dir.parent_path(); parent != dir) {
    if (const int error = make_dirs(parent); error != 0) return error;
  }
  // A path with a trailing slash gets here after the recursion has already made the same
  // directory; mkdir then reports EEXIST and the check below accepts it.
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  const int error = errno;
  // Another process may have made it meanwhile.
  if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return error;
}

}  // namespace

std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  if (const int error = make_dirs(dir); error != 0)
    return std::unexpected(fmt::format("mkdir {}: {}", dir.string(), os_error_text(error)));
  return {};
}

std::string os_error_text(int error) {
  return std::system_category().message(error);
}

}  // namespace vl::engine::detail
