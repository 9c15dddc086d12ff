#include "vl/ui/fonts.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "font_data.hpp"

namespace vl::ui {

namespace {

using detail::FontFile;

// Latin, Greek and Cyrillic, punctuation and the symbol blocks the pages use, the private-use
// slots of the icon font, and the replacement character for text beyond the atlas.
constexpr ImWchar kTextRanges[] = {
    0x0020, 0x024F,  // Latin, Latin-1, Extended-A/B
    0x0300, 0x036F,  // combining marks
    0x0370, 0x03FF,  // Greek
    0x0400, 0x04FF,  // Cyrillic
    0x2000, 0x206F,  // punctuation: — … ‹
    0x2190, 0x21FF,  // arrows: ↑ ↓
    0x2200, 0x22FF,  // maths: ≈
    0x25A0, 0x25FF,  // shapes: ● ○ ◌
    0x2600, 0x26FF,  // symbols: ⚙ ⚠
    0x2700, 0x27BF,  // dingbats: ✎ ✕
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

bool add_fonts(ImFontAtlas& atlas) {
  for (auto& face : g_faces) {
    face.font = add_face(atlas, file_of(face.style), face.size, kTextRanges, false);
    if (face.font == nullptr) return false;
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
