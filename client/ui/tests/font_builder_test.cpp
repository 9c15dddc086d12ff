#include "../src/font_builder.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../src/font_data.hpp"
#include "vl/testing/temp_dir.hpp"
#include "vl/ui/fonts.hpp"

namespace vl::ui {
namespace {

using detail::FontFile;

// What a built atlas gives the renderer: the texture, and each font's metrics and glyphs.
struct Built {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  ImVec2 white{};
  struct Font {
    float size, ascent, descent, fallback_advance;
    std::vector<ImFontGlyph> glyphs;
    std::vector<float> advances;  // by code point, as text is laid out
  };
  std::vector<Font> fonts;
};

Built take(ImFontAtlas& atlas) {
  Built b;
  unsigned char* pixels = nullptr;
  atlas.GetTexDataAsAlpha8(&pixels, &b.width, &b.height);
  b.pixels.assign(pixels, pixels + static_cast<std::size_t>(b.width) * b.height);
  b.white = atlas.TexUvWhitePixel;
  for (const ImFont* f : atlas.Fonts) {
    b.fonts.push_back({f->FontSize, f->Ascent, f->Descent, f->FallbackAdvanceX,
                       std::vector<ImFontGlyph>(f->Glyphs.begin(), f->Glyphs.end()),
                       std::vector<float>(f->IndexAdvanceX.begin(), f->IndexAdvanceX.end())});
  }
  return b;
}

// Equal to the bit: the same texture bytes, glyphs at the same places with the same metrics.
void expect_same(const Built& got, const Built& want, const std::string& what) {
  ASSERT_EQ(got.width, want.width) << what;
  ASSERT_EQ(got.height, want.height) << what;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < want.pixels.size(); ++i) differing += got.pixels[i] != want.pixels[i];
  EXPECT_EQ(differing, 0u) << what << ": texture bytes";
  EXPECT_EQ(got.white.x, want.white.x) << what;
  EXPECT_EQ(got.white.y, want.white.y) << what;
  ASSERT_EQ(got.fonts.size(), want.fonts.size()) << what;
  for (std::size_t f = 0; f < want.fonts.size(); ++f) {
    const auto& g = got.fonts[f];
    const auto& w = want.fonts[f];
    const std::string where = what + ", font " + std::to_string(f);
    EXPECT_EQ(g.size, w.size) << where;
    EXPECT_EQ(g.ascent, w.ascent) << where;
    EXPECT_EQ(g.descent, w.descent) << where;
    EXPECT_EQ(g.fallback_advance, w.fallback_advance) << where;
    ASSERT_EQ(g.glyphs.size(), w.glyphs.size()) << where;
    std::size_t unlike = 0;
    for (std::size_t i = 0; i < w.glyphs.size(); ++i) {
      unlike += std::memcmp(&g.glyphs[i], &w.glyphs[i], sizeof(ImFontGlyph)) != 0;
    }
    EXPECT_EQ(unlike, 0u) << where << ": glyphs";
    EXPECT_TRUE(g.advances == w.advances) << where << ": advances";
  }
}

// The program's faces, every emoji included: the texture and glyphs the toolkit's builder gives.
TEST(FontBuilder, TheProgramsAtlasIsTheToolkitsOwn) {
  for (Pictographs p : {Pictographs::All, Pictographs::Absent}) {
    ImFontAtlas toolkit;
    toolkit.FontBuilderIO = ImFontAtlasGetBuilderForStbTruetype();
    ASSERT_TRUE(add_fonts(toolkit, nullptr, p));
    ImFontAtlas threaded;
    // The program's builder, as the toolkit rounds the sizes.
    threaded.FontBuilderIO = &detail::threaded_font_builder_whole_sizes();
    ASSERT_TRUE(add_fonts(threaded, nullptr, p));
    expect_same(take(threaded), take(toolkit), p == Pictographs::All ? "all" : "no emoji");
  }
}

// What the program's faces leave unused: oversampling, brightening, offsets, ranges that overlap
// or name nothing the font has, a fixed width and a power-of-two height. (Sizes by the em are
// left out: the toolkit's AddFont refuses them by assertion.)
TEST(FontBuilder, EverySettingAsTheToolkitBuildsIt) {
  static constexpr ImWchar kLatin[] = {0x20, 0x7E, 0x41, 0x5A, 0};
  static constexpr ImWchar kSymbols[] = {0x2190, 0x21FF, 0x1F600, 0x1F64F, 0};
  static constexpr ImWchar kNothing[] = {0xE000, 0xE0FF, 0};
  struct Source {
    FontFile file;
    float size;
    const ImWchar* ranges;
    bool merge = false;
    int oversample_h = 1, oversample_v = 1;
    float multiply = 1.0f;
    ImVec2 offset{};
  };
  struct Case {
    const char* name;
    std::vector<Source> sources;
    int desired_width = 0;
    bool power_of_two = false;
  };
  const Case cases[] = {
      {"oversampled",
       {{FontFile::Sans, 15.0f, kLatin, false, 3, 2},
        {FontFile::Symbols, 15.0f, kSymbols, true, 2, 1}}},
      {"brightened and moved",
       {{FontFile::Bold, 13.0f, kLatin, false, 1, 1, 1.6f, {1.0f, 2.0f}},
        {FontFile::Symbols, 13.0f, kSymbols, true, 1, 1, 0.7f, {-1.0f, 0.5f}}}},
      {"other faces", {{FontFile::Serif, 16.0f, kLatin}, {FontFile::Mono, 11.0f, kSymbols}}},
      {"nothing merged in, fixed width",
       {{FontFile::Oblique, 12.0f, kLatin}, {FontFile::Sans, 12.0f, kNothing, true}},
       256,
       true},
  };
  for (const Case& k : cases) {
    auto fill = [&](ImFontAtlas& atlas) {
      atlas.TexDesiredWidth = k.desired_width;
      if (!k.power_of_two) atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
      for (const Source& s : k.sources) {
        auto bytes = detail::font_file(s.file);
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;
        cfg.MergeMode = s.merge;
        cfg.OversampleH = s.oversample_h;
        cfg.OversampleV = s.oversample_v;
        cfg.RasterizerMultiply = s.multiply;
        cfg.GlyphOffset = s.offset;
        cfg.SizePixels = s.size;
        cfg.GlyphRanges = s.ranges;
        cfg.FontData = const_cast<unsigned char*>(bytes.data());
        cfg.FontDataSize = static_cast<int>(bytes.size());
        atlas.AddFont(&cfg);
      }
    };
    ImFontAtlas toolkit;
    toolkit.FontBuilderIO = ImFontAtlasGetBuilderForStbTruetype();
    fill(toolkit);
    ASSERT_TRUE(toolkit.Build()) << k.name;
    ImFontAtlas threaded;
    threaded.FontBuilderIO = &detail::threaded_font_builder_whole_sizes();
    fill(threaded);
    ASSERT_TRUE(threaded.Build()) << k.name;
    expect_same(take(threaded), take(toolkit), k.name);
  }
}

// The form the renderer uploads: white, with each texel's coverage as its alpha.
TEST(FontBuilder, TheRgbaTextureIsTheToolkitsOwn) {
  ImFontAtlas toolkit, threaded;
  ASSERT_TRUE(add_fonts(toolkit, nullptr, Pictographs::Absent));
  ASSERT_TRUE(add_fonts(threaded, nullptr, Pictographs::Absent));
  detail::convert_to_rgba32(threaded);
  unsigned char *want = nullptr, *got = nullptr;
  int w = 0, h = 0, got_w = 0, got_h = 0;
  toolkit.GetTexDataAsRGBA32(&want, &w, &h);
  threaded.GetTexDataAsRGBA32(&got, &got_w, &got_h);
  ASSERT_EQ(got_w, w);
  ASSERT_EQ(got_h, h);
  ASSERT_NE(h % 64, 0) << "a texture whose last rows are not a whole band of rows";
  EXPECT_EQ(std::memcmp(got, want, static_cast<std::size_t>(w) * h * 4), 0);
}

TEST(FontBuilder, DataThatIsNoFontFailsTheBuild) {
  static unsigned char junk[256] = {};
  ImFontAtlas atlas;
  atlas.FontBuilderIO = &detail::threaded_font_builder();
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  atlas.AddFontFromMemoryTTF(junk, sizeof junk, 13.0f, &cfg);
  EXPECT_FALSE(atlas.Build());
}

// Built again after the window uploaded the texture and dropped it (the toolkit does that when its
// renderer makes the texture anew): the fonts' bytes are still there, the faces come out whole.
TEST(FontBuilder, AnAtlasBuiltAgainIsTheSame) {
  ImFontAtlas atlas;
  ASSERT_TRUE(add_fonts(atlas));
  const Built first = take(atlas);
  atlas.ClearTexData();
  expect_same(take(atlas), first, "built again");
  const ImFont* body = font(FontStyle::Strong, 14.0f);
  ASSERT_NE(body->FindGlyphNoFallback(static_cast<ImWchar>(U'🚀')), nullptr);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The build the next start reads back is the one it would make: texture and glyphs to the bit.
TEST(AtlasCache, AnAtlasReadBackIsTheBuiltOne) {
  vl::test::TempDir dir{"vl-atlas"};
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
         rewrite(f, [](std::string& b) { b.assign(b.size(), 'x'); });
       }},
      {"the build of other characters",
       [&](const Path& f, const Path&) {
         ImFontAtlas other;
         ASSERT_TRUE(build(other, f, Pictographs::BasicPlane));
       }},
      {"a link to a whole build",
       [&](const Path& f, const Path& dir) {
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

// The key holds the fonts' bytes, not only their settings: a file of another length, or of the
// same length with one byte changed (a table's checksum, which the rasteriser never reads), is
// another atlas.
TEST(AtlasCache, OtherFontBytesAreAnotherAtlas) {
  vl::test::TempDir dir{"vl-atlas"};
  const auto file = dir / "font-atlas";
  static constexpr ImWchar kLatin[] = {0x20, 0x7E, 0};
  auto build = [&](std::vector<unsigned char>& bytes, detail::AtlasSource want_source,
                   const char* what) {
    ImFontAtlas atlas;
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    atlas.AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()), 13.0f, &cfg, kLatin);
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
  sans[12 + 4] ^= 0x01;  // the first table's checksum
  expect_same(build(sans, detail::AtlasSource::Built, "a byte changed"), want, "a byte changed");

  std::vector<unsigned char> mono = of(FontFile::Mono);
  ImFontAtlas alone;
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  alone.AddFontFromMemoryTTF(mono.data(), static_cast<int>(mono.size()), 13.0f, &cfg, kLatin);
  alone.FontBuilderIO = &detail::threaded_font_builder();
  ASSERT_TRUE(alone.Build());
  expect_same(build(mono, detail::AtlasSource::Built, "mono"), take(alone), "mono");
}

}  // namespace
}  // namespace vl::ui
