/*
 * Reads a path's mode bits or inode with lstat, so a symbolic link is described itself, not its
 * target.
 */
#include "support/temp_dir.hpp"

namespace vl::engine::test {

int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace vl::engine::test
