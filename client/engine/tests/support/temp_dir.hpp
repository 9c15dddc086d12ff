#pragma once
// A fresh temporary directory, removed with everything in it, and small file helpers.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vl::engine::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
// The file's bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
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
