// A fresh temporary directory, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vl::test {

class TempDir {
 public:
  // Made under the system's temporary folder as <prefix>-XXXXXX; a failure fails the test.
  explicit TempDir(std::string_view prefix = "vl-test");
  ~TempDir();  // gives the owner its rights back first, for tests that take them away
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vl::test
