#pragma once
// File modes and inodes, and the umask for a scope, beside the shared temporary directory and
// file helpers.

#include <sys/stat.h>

#include <filesystem>

#include "vl/testing/files.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::engine::test {

using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// The permission bits (the low 12 bits of st_mode); -1 when there is nothing there.
int mode_of(const std::filesystem::path& path);
// The inode, which a replacing rename changes; 0 when there is nothing there.
ino_t inode_of(const std::filesystem::path& path);

// Sets the umask for the scope, restoring the old one afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace vl::engine::test
