/*
 * These tests build font atlases with a cache path and check two things each time: whether the
 * atlas came from the file or was built, and whether its contents equal a reference taken from a
 * build. The source is read through last_atlas_source(), which tells of the latest build only, so
 * it is checked before another atlas is made. Damage is done between two builds on one path: the
 * first leaves a good file, the test spoils or swaps it, and the second has to notice. Each test
 * works in a temporary directory of its own.
 */
#include "../src/atlas_cache.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../src/font_builder.hpp"
#include "../src/font_data.hpp"
#include "support/atlas_snapshot.hpp"
#include "vl/testing/temp_dir.hpp"
#include "vl/ui/fonts.hpp"

namespace vl::ui {
namespace {

using detail::FontFile;
using test::Built;
using test::expect_same;
using test::take;

// Uses lstat, so a symbolic link reports its own type and never passes for the regular file it
// points to. A path that can't be read gives 0, which equals none of the modes expected below.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The build the next start reads back is the one it would make: texture and glyphs to the bit.
TEST(AtlasCache, AnAtlasReadBackIsTheBuiltOne) {
  vl::test::TempDir dir{"vl-atlas"};
  // Neither folder above the file is created here, so the mode checks below hold only if add_fonts
  // makes both, open to the owner alone.
  const auto file = dir / "cache" / "voice-lumna" / "font-atlas";
  ImFontAtlas plain;
  ASSERT_TRUE(add_fonts(plain));
  const Built want = take(plain);
  {
    ImFontAtlas first;
    ASSERT_TRUE(add_fonts(first, nullptr, Pictographs::All, file));
    EXPECT_EQ(detail::last_atlas_source(), detail::AtlasSource::Built);
    expect_same(take(first), want, "first start");
  }
  EXPECT_EQ(mode_of(file), S_IFREG | 0600);
  EXPECT_EQ(mode_of(file.parent_path()), S_IFDIR | 0700);
  EXPECT_EQ(mode_of(file.parent_path().parent_path()), S_IFDIR | 0700);
  ImFontAtlas next;
  ASSERT_TRUE(add_fonts(next, nullptr, Pictographs::All, file));
  EXPECT_EQ(detail::last_atlas_source(), detail::AtlasSource::Cache);
  expect_same(take(next), want, "next start");
  // No other file is left beside it.
  int files = 0;
  // A temporary file left over from writing would make the count 2.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    ++files;
  EXPECT_EQ(files, 1);
}

// Whatever lies where the cache should be, the start builds the atlas it needs, and then keeps
// that build there (unless it cannot: a folder stays a folder).
TEST(AtlasCache, AFileThatIsNoWholeBuildOfTheseFontsIsBuiltAnew) {
  using Path = std::filesystem::path;
  ImFontAtlas plain;
  ASSERT_TRUE(add_fonts(plain, nullptr, Pictographs::Absent));
  const Built want = take(plain);
  auto build = [](ImFontAtlas& atlas, const Path& file, Pictographs p = Pictographs::Absent) {
    return add_fonts(atlas, nullptr, p, file);
  };
  // Reads the whole file before opening it again, since trunc empties it at once. The output
  // stream is a temporary that closes at the end of its statement, so the changed bytes can be
  // read back when this returns.
  auto rewrite = [](const Path& file, const std::function<void(std::string&)>& change) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    change(bytes);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    const char* what;
    std::function<void(const Path& file, const Path& dir)> damage;
    // False where the damage can't be replaced by a file; the checks of the mode and of the second
    // read are then skipped.
    bool kept_after = true;
  };
  const Case cases[] = {
      {"empty", [&](const Path& f, const Path&) { rewrite(f, [](std::string& b) { b.clear(); }); }},
      {"cut short",
       [&](const Path& f, const Path&) {
         rewrite(f, [](std::string& b) { b.resize(b.size() / 2); });
       }},
      {"cut in its header",
       [&](const Path& f, const Path&) { rewrite(f, [](std::string& b) { b.resize(20); }); }},
      {"a byte longer",
       [&](const Path& f, const Path&) { rewrite(f, [](std::string& b) { b.push_back('\0'); }); }},
      {"a glyph changed",
       [&](const Path& f, const Path&) { rewrite(f, [](std::string& b) { b[300] ^= 0x10; }); }},
      {"a texel changed",
       [&](const Path& f, const Path&) { rewrite(f, [](std::string& b) { b.back() ^= 1; }); }},
      {"another program's file",
       [&](const Path& f, const Path&) {
         // The length stays the same, so the size alone can't give the file away.
         rewrite(f, [](std::string& b) { b.assign(b.size(), 'x'); });
       }},
      {"the build of other characters",
       [&](const Path& f, const Path&) {
         // Leaves a whole, valid file at the path, but one made for BasicPlane, while the build
         // that follows asks for Absent.
         ImFontAtlas other;
         ASSERT_TRUE(build(other, f, Pictographs::BasicPlane));
       }},
      {"a link to a whole build",
       [&](const Path& f, const Path& dir) {
         // The link leads to a build that would match, yet a fresh build is expected. Afterwards
         // the path itself must be a regular file, so the link has to be replaced and not written
         // through.
         std::filesystem::rename(f, dir / "elsewhere");
         std::filesystem::create_symlink(dir / "elsewhere", f);
       }},
      {"a folder",
       [&](const Path& f, const Path&) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       },
       false},
  };
  for (const Case& c : cases) {
    vl::test::TempDir dir{"vl-atlas"};
    const Path file = dir / "font-atlas";
    {
      ImFontAtlas first;
      ASSERT_TRUE(build(first, file)) << c.what;
    }
    c.damage(file, dir.path());
    ImFontAtlas damaged;
    ASSERT_TRUE(build(damaged, file)) << c.what;
    EXPECT_EQ(detail::last_atlas_source(), detail::AtlasSource::Built) << c.what;
    expect_same(take(damaged), want, c.what);
    if (!c.kept_after) continue;
    EXPECT_EQ(mode_of(file), S_IFREG | 0600) << c.what;
    ImFontAtlas next;
    ASSERT_TRUE(build(next, file)) << c.what;
    EXPECT_EQ(detail::last_atlas_source(), detail::AtlasSource::Cache) << c.what;
    expect_same(take(next), want, std::string(c.what) + ", then read back");
  }
}

// A file whole and unchanged, of these fonts' key, that still does not fit this atlas (as a
// faulty writer or another build of the program could leave it) is refused before any of it is
// used: the finish would draw the toolkit's pixels outside the texture, the lookup tables would
// grow to the glyph's code point.
TEST(AtlasCache, AWholeFileThatDoesNotFitTheAtlasIsBuiltAnew) {
  vl::test::TempDir dir{"vl-atlas"};
  const auto file = dir / "font-atlas";
  ImFontAtlas source;
  ASSERT_TRUE(add_fonts(source, nullptr, Pictographs::Absent, file));
  const Built want = take(source);
  // The key is copied from a good file, so the altered atlases written below carry the right one
  // and can be refused only for their contents. A failed read would leave it 0, which the
  // assertion after the block catches.
  std::uint64_t key = 0;
  {
    std::ifstream in(file, std::ios::binary);
    in.seekg(16);
    in.read(reinterpret_cast<char*>(&key), sizeof key);
  }
  ASSERT_NE(key, 0u);
  struct Case {
    const char* what;
    std::function<void(ImFontAtlas&)> change;
  };
  const Case cases[] = {
      {"a rectangle at the texture's last row",
       [](ImFontAtlas& a) { a.CustomRects[0].Y = static_cast<unsigned short>(a.TexHeight - 1); }},
      {"a rectangle past the texture's right edge",
       [](ImFontAtlas& a) { a.CustomRects[0].X = static_cast<unsigned short>(a.TexWidth - 1); }},
      {"a glyph beyond Unicode",
       [](ImFontAtlas& a) { a.Fonts[0]->Glyphs[0].Codepoint = 0x110000; }},
      {"a font set up by another font's setting",
       [](ImFontAtlas& a) { a.Fonts[0]->ConfigData = &a.ConfigData.back(); }},
      {"more settings than the atlas has",
       [](ImFontAtlas& a) {
         // One more than the atlas holds: with 3 settings the font would claim 4, and a reader
         // trusting the count would run past the end.
         a.Fonts[0]->ConfigDataCount = static_cast<short>(a.ConfigData.Size + 1);
       }},
  };
  for (const Case& c : cases) {
    ImFontAtlas changed;
    // Built without a path and altered only after the build, so the change reaches the file
    // through write_atlas alone.
    ASSERT_TRUE(add_fonts(changed, nullptr, Pictographs::Absent));
    c.change(changed);
    // Replaces the good file left by the build before. If this write failed, that file would be
    // read and the source would be Cache, failing the case.
    detail::write_atlas(changed, file, key);
    ImFontAtlas next;
    ASSERT_TRUE(add_fonts(next, nullptr, Pictographs::Absent, file)) << c.what;
    EXPECT_EQ(detail::last_atlas_source(), detail::AtlasSource::Built) << c.what;
    expect_same(take(next), want, c.what);
  }
}

// The key holds the fonts' bytes, not only their settings: a file of another length, or of the
// same length with one byte changed (a table's checksum, which the rasteriser never reads), is
// another atlas.
TEST(AtlasCache, OtherFontBytesAreAnotherAtlas) {
  vl::test::TempDir dir{"vl-atlas"};
  const auto file = dir / "font-atlas";
  // Pairs of first and last character, ended by 0. Static because ImGui keeps the pointer and
  // doesn't copy the ranges.
  static constexpr ImWchar kLatin[] = {0x20, 0x7E, 0};
  auto build = [&](std::vector<unsigned char>& bytes, detail::AtlasSource want_source,
                   const char* what) {
    ImFontAtlas atlas;
    ImFontConfig cfg;
    // The bytes belong to the caller's vector; otherwise the atlas would free them with its own
    // allocator.
    cfg.FontDataOwnedByAtlas = false;
    atlas.AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()), 13.0f, &cfg, kLatin);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
    // returns one.
    EXPECT_TRUE(detail::build_atlas(atlas, file)) << what;
    EXPECT_EQ(detail::last_atlas_source(), want_source) << what;
    return take(atlas);
  };
  auto of = [](FontFile f) {
    auto b = detail::font_file(f);
    return std::vector<unsigned char>(b.begin(), b.end());
  };
  std::vector<unsigned char> sans = of(FontFile::Sans);
  const Built want = build(sans, detail::AtlasSource::Built, "sans");
  expect_same(build(sans, detail::AtlasSource::Cache, "sans again"), want, "sans again");
  // A TrueType file opens with a 12-byte header, then table records that begin with a 4-byte tag,
  // so the checksum starts at byte 16. The glyphs come out the same, so only the reported source
  // shows that the key changed.
  sans[12 + 4] ^= 0x01;  // the first table's checksum
  expect_same(build(sans, detail::AtlasSource::Built, "a byte changed"), want, "a byte changed");

  std::vector<unsigned char> mono = of(FontFile::Mono);
  ImFontAtlas alone;
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  alone.AddFontFromMemoryTTF(mono.data(), static_cast<int>(mono.size()), 13.0f, &cfg, kLatin);
  // Set before Build(), which uses the builder it finds here. This reference never touches the
  // file, which at this point holds the build of the altered sans bytes.
  alone.FontBuilderIO = &detail::threaded_font_builder();
  ASSERT_TRUE(alone.Build());
  expect_same(build(mono, detail::AtlasSource::Built, "mono"), take(alone), "mono");
}

}  // namespace
}  // namespace vl::ui
