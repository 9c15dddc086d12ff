/*
 * Follows a path's symbolic links hop by hop until it names something else, giving up after 40
 * hops so that a cycle ends in an error.
 */
#include "vl/runtime/links.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace vl::runtime {

namespace {

std::string os_error_text(int error) {
  return std::system_category().message(error);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A path that lstat cannot read is returned as it stands, so a dangling link yields its
    // missing target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0)
      return std::unexpected(fmt::format("readlink {}: {}", path.string(), os_error_text(errno)));
    target.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(target);
    // A relative target counts from the link's directory: /a/b pointing to c gives /a/c.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(fmt::format("resolve {}: {}", path.string(), os_error_text(ELOOP)));
}

}  // namespace vl::runtime
