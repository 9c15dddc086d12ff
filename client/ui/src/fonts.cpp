#include "vl/ui/fonts.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "font_data.hpp"

namespace vl::ui {

namespace {

using detail::FontFile;

// The blocks of the text people write: Latin, Greek and Cyrillic, punctuation, currency signs
// and the symbol blocks, with the combining marks, and the replacement character for text beyond
// the atlas. Each face holds what its font has of them, what DejaVu Sans has where its own font
// lacks it, and the rest from the fill font.
constexpr ImWchar kTextRanges[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1 Supplement, Latin Extended-A and -B
    0x0300, 0x036F,  // Combining Diacritical Marks
    0x0370, 0x03FF,  // Greek and Coptic
    0x0400, 0x04FF,  // Cyrillic
    0x1E00, 0x1EFF,  // Latin Extended Additional
    0x2000, 0x206F,  // General Punctuation
    0x20A0, 0x20CF,  // Currency Symbols
    0x2100, 0x214F,  // Letterlike Symbols
    0x2150, 0x218F,  // Number Forms
    0x2190, 0x21FF,  // Arrows
    0x2200, 0x22FF,  // Mathematical Operators
    0x2500, 0x257F,  // Box Drawing
    0x2580, 0x259F,  // Block Elements
    0x25A0, 0x25FF,  // Geometric Shapes
    0x2600, 0x26FF,  // Miscellaneous Symbols
    0x2700, 0x27BF,  // Dingbats
    0xFFFD, 0xFFFD, 0,
};
constexpr ImWchar kSerifRanges[] = {0x2937, 0x2937, 0};  // ⤷ only DejaVu Serif has
constexpr ImWchar kIconRanges[] = {0xE000, 0xE002, 0};

struct Face {
  FontStyle style;
  float size;
  ImFont* font = nullptr;
};

// Every size a page names; the body size of each style comes first among its faces.
std::array<Face, 14> g_faces = {{
    {FontStyle::Regular, kBodySize},
    {FontStyle::Regular, 10.5f},
    {FontStyle::Regular, kSmallSize},
    {FontStyle::Regular, 11.5f},
    {FontStyle::Regular, 12.5f},
    {FontStyle::Regular, 13.0f},
    {FontStyle::Regular, 13.5f},
    {FontStyle::Regular, 15.0f},
    {FontStyle::Strong, kBodySize},
    {FontStyle::Strong, 13.0f},
    {FontStyle::Strong, 18.0f},
    {FontStyle::Strong, kHeadingSize},
    {FontStyle::Italic, kBodySize},
    {FontStyle::Mono, kMonoSize},
}};

FontFile file_of(FontStyle s) {
  switch (s) {
    case FontStyle::Regular:
      return FontFile::Sans;
    case FontStyle::Strong:
      return FontFile::Bold;
    case FontStyle::Italic:
      return FontFile::Oblique;
    case FontStyle::Mono:
      return FontFile::Mono;
  }
  return FontFile::Sans;
}

ImFont* add_face(ImFontAtlas& atlas, FontFile file, float size, const ImWchar* ranges, bool merge) {
  auto bytes = detail::font_file(file);
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes are part of the program image
  cfg.MergeMode = merge;
  cfg.OversampleH = 1;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = true;
  // ImGui takes a non-const pointer but never writes through it when it does not own the data.
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()), size, &cfg, ranges);
}

}  // namespace

bool add_fonts(ImFontAtlas& atlas, const ImWchar* text_ranges) {
  if (text_ranges == nullptr) text_ranges = kTextRanges;
  for (auto& face : g_faces) {
    const FontFile file = file_of(face.style);
    face.font = add_face(atlas, file, face.size, text_ranges, false);
    if (face.font == nullptr) return false;
    // A merged font adds only the characters the face has no glyph for yet.
    if (file == FontFile::Mono &&
        add_face(atlas, FontFile::Sans, face.size, text_ranges, true) == nullptr) {
      return false;
    }
    if (add_face(atlas, FontFile::Fill, face.size, text_ranges, true) == nullptr) return false;
    if (add_face(atlas, FontFile::Serif, face.size, kSerifRanges, true) == nullptr) return false;
    if (add_face(atlas, FontFile::Icons, face.size, kIconRanges, true) == nullptr) return false;
  }
  return true;
}

ImFont* font(FontStyle style, float size) {
  if (size <= 0.0f) {
    size = style == FontStyle::Mono ? kMonoSize : kBodySize;
  }
  ImFont* best = nullptr;
  float best_gap = 1e9f;
  for (const auto& face : g_faces) {
    if (face.style != style || face.font == nullptr) continue;
    const float gap = std::fabs(face.size - size);
    if (gap < best_gap) {
      best_gap = gap;
      best = face.font;
    }
  }
  return best != nullptr ? best : ImGui::GetFont();
}

}  // namespace vl::ui
