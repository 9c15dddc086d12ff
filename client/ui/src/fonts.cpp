#include "vl/ui/fonts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <utility>
#include <vector>

#include "font_builder.hpp"
#include "font_data.hpp"

// The builder interface.
#include <imgui_internal.h>

// To ask which font has a character.
#include <imstb_truetype.h>

// Text crosses into the toolkit as 32-bit characters: with 16 bits every character beyond U+FFFF
// would turn into U+FFFD in typed, pasted and drawn text.
static_assert(sizeof(ImWchar) == 4, "Dear ImGui must be built with IMGUI_USE_WCHAR32");

namespace vl::ui {

namespace {

using detail::FontFile;

// The blocks of the text people write: Latin, Greek and Cyrillic, punctuation, currency signs
// and the symbol blocks, with the combining marks, and the replacement character for text beyond
// the atlas. Each face holds what its font has of them, what DejaVu Sans has where its own font
// lacks it, and the rest from Symbola.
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

// Blocks drawn only as DejaVu has them (the face's own font, then DejaVu Sans): phonetics,
// polytonic Greek, super- and subscripts, circled numbers and letters, technical signs. What
// only Symbola has of them stays out: every character costs each face atlas room and start time.
// DejaVu's other scripts stay out: the toolkit lays text out left to right, one glyph per
// character, so right-to-left and joined scripts would come out wrong.
constexpr ImWchar kDejaVuRanges[] = {
    0x0250, 0x02AF,  // IPA Extensions
    0x1F00, 0x1FFF,  // Greek Extended
    0x2070, 0x209F,  // Superscripts and Subscripts
    0x2300, 0x23FF,  // Miscellaneous Technical
    0x2460, 0x24FF,  // Enclosed Alphanumerics
    0,
};

bool in_dejavu_ranges(ImWchar c) {
  for (const ImWchar* r = kDejaVuRanges; r[0] != 0; r += 2)
    if (c >= r[0] && c <= r[1]) return true;
  return false;
}

// The keycap mark of "1️⃣", which DejaVu lacks: drawn over the character before it.
constexpr ImWchar kSymbolMarkRanges[] = {0x20E3, 0x20E3, 0};

// The emoji of the symbol blocks DejaVu lacks and the blocks of emoji (those of the Basic
// Multilingual Plane first, so that part can stand alone), for the faces of chat, names and
// lists. Only the emoji of the mixed blocks: each face that holds a glyph pays atlas room for it.
constexpr ImWchar kPictographRanges[] = {
    0x231A,  0x231B,   // ⌚ ⌛
    0x2328,  0x2328,   // ⌨
    0x23CF,  0x23CF,   // ⏏
    0x23E9,  0x23F3,   // ⏩ … ⏳
    0x23F8,  0x23FA,   // ⏸ ⏹ ⏺
    0x24C2,  0x24C2,   // Ⓜ
    0x2934,  0x2935,   // ⤴ ⤵
    0x2B05,  0x2B07,   // ⬅ ⬆ ⬇
    0x2B1B,  0x2B1C,   // ⬛ ⬜
    0x2B50,  0x2B50,   // ⭐
    0x2B55,  0x2B55,   // ⭕
    0x3297,  0x3297,   // ㊗
    0x3299,  0x3299,   // ㊙
    0x1F004, 0x1F004,  // 🀄
    0x1F0CF, 0x1F0CF,  // 🃏
    0x1F170, 0x1F19A,  // 🅰 … 🆚
    0x1F1E6, 0x1F1FF,  // the regional indicators flags are made of
    0x1F201, 0x1F251,  // 🈁 … 🉑
    0x1F300, 0x1F5FF,  // Miscellaneous Symbols and Pictographs, skin tones
    0x1F600, 0x1F64F,  // Emoticons
    0x1F680, 0x1F6FF,  // Transport and Map Symbols
    0x1F900, 0x1F9FF,  // Supplemental Symbols and Pictographs
    0,
};
constexpr int kBasicPlanePairs = 13;  // the pairs above that end at or below U+FFFF

constexpr auto kBasicPlanePictographs = [] {
  std::array<ImWchar, kBasicPlanePairs * 2 + 1> r{};
  for (int i = 0; i < kBasicPlanePairs * 2; ++i) r[i] = kPictographRanges[i];
  return r;
}();
static_assert(kBasicPlanePictographs[kBasicPlanePairs * 2 - 1] <= 0xFFFF &&
              kPictographRanges[kBasicPlanePairs * 2] > 0xFFFF);

// Variation selectors and the zero-width joiner that glues emoji: no room, nothing drawn, so a
// sequence shows as its parts (some fonts give them the width of a space, or a box).
constexpr ImWchar kZeroWidthRanges[] = {0x200D, 0x200D, 0xFE00, 0xFE0F, 0};
constexpr ImWchar kSerifRanges[] = {0x2937, 0x2937, 0};  // ⤷ only DejaVu Serif has of its fonts

struct Face {
  FontStyle style;
  float size;
  bool pictographs = false;  // a face of chat, names and lists: it holds the emoji blocks too
  ImFont* font = nullptr;
};

// Every size a page names; the body size of each style comes first among its faces.
std::array<Face, 14> g_faces = {{
    {FontStyle::Regular, kBodySize, true},
    {FontStyle::Regular, 10.5f},
    {FontStyle::Regular, kSmallSize, true},
    {FontStyle::Regular, 11.5f},
    {FontStyle::Regular, 12.5f, true},
    {FontStyle::Regular, 13.0f},
    {FontStyle::Regular, 13.5f, true},
    {FontStyle::Regular, 15.0f},
    {FontStyle::Strong, kBodySize, true},
    {FontStyle::Strong, 13.0f, true},
    {FontStyle::Strong, 18.0f},
    {FontStyle::Strong, kHeadingSize, true},
    {FontStyle::Italic, kBodySize},
    {FontStyle::Mono, kMonoSize, true},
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
  // The bytes are part of the program image. An atlas that does not own a font's data copies
  // it (Symbola is 3 MB, added to fourteen faces), so it is told it owns it while the font is
  // added, and `add_fonts` disowns it before the atlas could free it.
  cfg.FontDataOwnedByAtlas = true;
  cfg.MergeMode = merge;
  cfg.OversampleH = 1;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = true;
  // ImGui takes a non-const pointer but never writes through the data.
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()), size, &cfg, ranges);
}

bool has_glyph(FontFile file, ImWchar c) {
  static const auto infos = [] {
    std::array<stbtt_fontinfo, 6> r{};
    for (int f = 0; f < static_cast<int>(r.size()); ++f) {
      auto bytes = detail::font_file(static_cast<FontFile>(f));
      stbtt_InitFont(&r[f], bytes.data(), stbtt_GetFontOffsetForIndex(bytes.data(), 0));
    }
    return r;
  }();
  return stbtt_FindGlyphIndex(&infos[static_cast<int>(file)], static_cast<int>(c)) != 0;
}

// Whether `face` takes pictograph `c` from Symbola: its own font and DejaVu Sans (for the mono
// face, and for every face in the blocks drawn as DejaVu has them) come first.
bool from_symbols(const Face& face, ImWchar c, bool dejavu_ranges) {
  const FontFile file = file_of(face.style);
  if (has_glyph(file, c)) return false;
  if ((file == FontFile::Mono || (dejavu_ranges && in_dejavu_ranges(c))) &&
      has_glyph(FontFile::Sans, c))
    return false;
  return has_glyph(FontFile::Symbols, c);
}

// Two faces of one pixel size rasterise Symbola's emoji to the same pixels: the later one takes
// the earlier one's from the atlas instead of a copy of its own (a quarter of the emoji's
// rasterising and atlas room).
struct Shared {
  const Face* from = nullptr;
  std::vector<ImWchar> chars;          // taken from `from` after the build
  std::vector<ImWchar> symbol_ranges;  // what the face still takes from Symbola itself
};

Shared share(const Face& face, const ImWchar* pictograph_ranges, bool dejavu_ranges) {
  Shared r;
  for (const Face& other : g_faces) {
    if (&other == &face) break;
    if (other.pictographs && other.size == face.size) {
      r.from = &other;
      break;
    }
  }
  for (const ImWchar* p = pictograph_ranges; p[0] != 0; p += 2) {
    for (ImWchar c = p[0]; c <= p[1]; ++c) {
      if (r.from != nullptr && from_symbols(face, c, dejavu_ranges) &&
          from_symbols(*r.from, c, dejavu_ranges)) {
        r.chars.push_back(c);
      } else if (!r.symbol_ranges.empty() && r.symbol_ranges.back() + 1 == c) {
        r.symbol_ranges.back() = c;
      } else {
        r.symbol_ranges.insert(r.symbol_ranges.end(), {c, c});
      }
    }
  }
  r.symbol_ranges.push_back(0);
  return r;
}

// What the build leaves to the faces: the emoji they take from a face of their size, and the
// characters that take no room. Kept for a build the toolkit asks for again.
std::array<Shared, g_faces.size()> g_shared{};
std::filesystem::path g_cache_file;

// A font's glyphs by code point, whether or not its lookup tables are built yet.
class GlyphIndex {
 public:
  explicit GlyphIndex(const ImFont& f) {
    for (int i = 0; i < f.Glyphs.Size; ++i) by_char_.emplace_back(f.Glyphs[i].Codepoint, i);
    std::sort(by_char_.begin(), by_char_.end());
  }
  // The glyph's index, -1 for none.
  int find(ImWchar c) const {
    auto it = std::lower_bound(by_char_.begin(), by_char_.end(), std::pair{c, 0});
    return it != by_char_.end() && it->first == c ? it->second : -1;
  }

 private:
  std::vector<std::pair<ImWchar, int>> by_char_;
};

// Gives each face the emoji it takes from a face of its size and the characters that take no
// room. Before the finish, so each face's lookup tables are built once (on a machine where a page
// first touched is slow, they are a good part of the start).
bool finish_faces(ImFontAtlas&) {
  for (std::size_t i = 0; i < g_faces.size(); ++i) {
    const Shared& sh = g_shared[i];
    if (sh.from == nullptr) continue;
    ImFont* to = g_faces[i].font;
    const ImFont& from = *sh.from->font;
    const GlyphIndex index(from);
    // Glyphs stand on the baseline of the face's own font, whose ascent may differ.
    const float dy = std::round(to->Ascent) - std::round(from.Ascent);
    for (ImWchar c : sh.chars) {
      const int at = index.find(c);
      if (at < 0) return false;
      const ImFontGlyph g = from.Glyphs[at];
      to->AddGlyph(nullptr, c, g.X0, g.Y0 + dy, g.X1, g.Y1 + dy, g.U0, g.V0, g.U1, g.V1,
                   g.AdvanceX);
    }
  }
  for (const auto& face : g_faces) {
    const GlyphIndex index(*face.font);
    for (const ImWchar* r = kZeroWidthRanges; r[0] != 0; r += 2) {
      for (ImWchar c = r[0]; c <= r[1]; ++c) {
        if (const int at = index.find(c); at >= 0) {
          face.font->Glyphs[at].AdvanceX = 0.0f;
          face.font->Glyphs[at].Visible = 0;
        } else {
          face.font->AddGlyph(nullptr, c, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f);
        }
      }
    }
    face.font->DirtyLookupTables = true;
  }
  return true;
}

bool build_faces(ImFontAtlas* atlas) {
  return detail::build_atlas(*atlas, g_cache_file, &finish_faces);
}

}  // namespace

bool add_fonts(ImFontAtlas& atlas, const ImWchar* text_ranges, Pictographs pictographs,
               const std::filesystem::path& cache_file) {
  const bool dejavu_ranges = text_ranges == nullptr;
  if (text_ranges == nullptr) text_ranges = kTextRanges;
  if (!atlas.ConfigData.empty()) atlas.Clear();
  // The bytes are the program's and live as long as it: the atlas must never free them, and a
  // build it is asked for again reads them where they are.
  struct Disown {
    ImFontAtlas& atlas;
    ~Disown() {
      for (ImFontConfig& cfg : atlas.ConfigData) cfg.FontDataOwnedByAtlas = false;
    }
  } disown{atlas};
  const ImWchar* pictograph_ranges = pictographs == Pictographs::All ? kPictographRanges
                                     : pictographs == Pictographs::BasicPlane
                                         ? kBasicPlanePictographs.data()
                                         : nullptr;
  // Of merged fonts each adds only the characters the face has no glyph for yet, so the order
  // is the order of preference: the face's font, DejaVu Sans, DejaVu Serif's "⤷", Symbola.
  g_shared = {};
  auto add = [&](const Face& face, FontFile file, const ImWchar* pictographs_of_file) {
    if (add_face(atlas, file, face.size, text_ranges, true) == nullptr) return false;
    return pictographs_of_file == nullptr || !face.pictographs ||
           add_face(atlas, file, face.size, pictographs_of_file, true) != nullptr;
  };
  for (std::size_t i = 0; i < g_faces.size(); ++i) {
    Face& face = g_faces[i];
    const ImWchar* symbol_pictographs = pictograph_ranges;
    if (pictograph_ranges != nullptr && face.pictographs) {
      g_shared[i] = share(face, pictograph_ranges, dejavu_ranges);
      if (g_shared[i].from != nullptr)
        symbol_pictographs =
            g_shared[i].symbol_ranges.size() > 1 ? g_shared[i].symbol_ranges.data() : nullptr;
    }
    const FontFile file = file_of(face.style);
    face.font = add_face(atlas, file, face.size, text_ranges, false);
    if (face.font == nullptr) return false;
    if (dejavu_ranges && add_face(atlas, file, face.size, kDejaVuRanges, true) == nullptr)
      return false;
    if (pictograph_ranges != nullptr && face.pictographs &&
        add_face(atlas, file, face.size, pictograph_ranges, true) == nullptr) {
      return false;
    }
    if (file == FontFile::Mono && !add(face, FontFile::Sans, pictograph_ranges)) return false;
    if (dejavu_ranges && file != FontFile::Sans &&
        add_face(atlas, FontFile::Sans, face.size, kDejaVuRanges, true) == nullptr)
      return false;
    if (add_face(atlas, FontFile::Serif, face.size, kSerifRanges, true) == nullptr) return false;
    if (!add(face, FontFile::Symbols, symbol_pictographs)) return false;
    if (dejavu_ranges &&
        add_face(atlas, FontFile::Symbols, face.size, kSymbolMarkRanges, true) == nullptr)
      return false;
  }
  // A texture of the height the glyphs take, not the next power of two (up to twice the memory).
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  // Rasterised on several threads (the emoji alone take longer than the window and its GL context
  // to come up), or read back from the cache.
  g_cache_file = cache_file;
  if (atlas.FontBuilderIO == nullptr) atlas.FontBuilderIO = &detail::program_font_builder();
  if (atlas.FontBuilderIO == &detail::program_font_builder()) return atlas.Build();
  // Another builder, the toolkit's say: the faces are finished after it.
  if (!atlas.Build() || !finish_faces(atlas)) return false;
  for (const auto& face : g_faces) face.font->BuildLookupTable();
  return true;
}

const ImFontBuilderIO& detail::program_font_builder() {
  static const ImFontBuilderIO io{&build_faces};
  return io;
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
