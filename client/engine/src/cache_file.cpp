/*
 * Joins the user's cache directory, the program's folder and `name`; without a cache directory the
 * result is nullopt.
 */
#include "vl/engine/cache_file.hpp"

#include <cstdlib>

#include "user_dirs.hpp"

namespace vl::engine {

std::optional<std::filesystem::path> cache_file(std::string_view name) {
  auto dir =
      detail::xdg_directory(std::getenv("XDG_CACHE_HOME"), detail::home_directory(), ".cache");
  if (!dir) return std::nullopt;
  return *dir / "voice-lumna" / name;
}

}  // namespace vl::engine
