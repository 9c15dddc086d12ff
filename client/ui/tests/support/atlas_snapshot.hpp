#pragma once
// A built atlas as the renderer gets it, to compare two builds to the bit.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <string>
#include <vector>

namespace vl::ui::test {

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

inline Built take(ImFontAtlas& atlas) {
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
inline void expect_same(const Built& got, const Built& want, const std::string& what) {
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

}  // namespace vl::ui::test
