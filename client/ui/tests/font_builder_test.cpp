#include "../src/font_builder.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>
#include <vector>

#include "../src/font_data.hpp"
#include "support/atlas_snapshot.hpp"
#include "vl/ui/fonts.hpp"

namespace vl::ui {
namespace {

using test::Built;
using test::expect_same;
using test::take;

using detail::FontFile;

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

}  // namespace
}  // namespace vl::ui
