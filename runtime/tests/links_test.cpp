/*
 * Checks how resolve_links follows symbolic links, using real links in a temporary folder that is
 * removed after each case. An arrange function builds the links and returns the path expected from
 * them, while the loop test expects an error text.
 */
#include "vl/runtime/links.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vl::runtime {
namespace {

namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    // mkdtemp overwrites the X's in place, so the string must be writable and path_ is taken from
    // it afterwards.
    std::string pattern = (fs::temp_directory_path() / "vl-links-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  ~Dir() {
    // With an error_code, a failed removal is ignored instead of throwing from the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ResolveLinks, FollowsEachLinkFromItsOwnFolderToTheFileItFinallyNames) {
  struct Case {
    const char* label;
    // Makes dir/start; returns what it resolves to.
    fs::path (*arrange)(const fs::path& dir);
  };
  const std::vector<Case> cases = {
      {"no link", [](const fs::path& dir) { return dir / "start"; }},
      {"a dangling relative link",
       [](const fs::path& dir) {
         fs::create_directories(dir / "sub");
         // The link text counts from the link's own folder. The file is never created, so the
         // target need not exist.
         fs::create_symlink("sub/file", dir / "start");
         return dir / "sub" / "file";
       }},
      {"a chain, absolute then relative to the second link's folder",
       [](const fs::path& dir) {
         fs::create_directories(dir / "a");
         fs::create_directories(dir / "b");
         fs::create_symlink(dir / "a" / "hop", dir / "start");
         fs::create_symlink("../b/file", dir / "a" / "hop");
         // The dots stay: paths compare piece by piece, so b/file would not equal a/../b/file.
         return dir / "a" / "../b/file";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Dir dir;
    const fs::path want = c.arrange(dir.path());
    auto got = resolve_links(dir.path() / "start");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, want);
  }
}

TEST(ResolveLinks, ALoopIsAnError) {
  Dir dir;
  fs::create_symlink(dir.path() / "b", dir.path() / "a");
  fs::create_symlink(dir.path() / "a", dir.path() / "b");
  auto got = resolve_links(dir.path() / "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "resolve " + (dir.path() / "a").string() + ": Too many levels of symbolic links");
}

}  // namespace
}  // namespace vl::runtime
