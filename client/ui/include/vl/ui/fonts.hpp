#pragma once
// The faces baked into the font atlas: DejaVu Sans regular at every size the pages use, bold for
// strong text and headings, oblique for weak italics, mono for technical text. Each face holds
// the blocks of the text people write (Latin, Greek, Cyrillic, punctuation, currency and the
// symbol blocks), with Symbola's glyphs where DejaVu has none and DejaVu Serif's "⤷"; DejaVu's
// phonetic, polytonic Greek, super- and subscript, circled and technical characters; Symbola's
// keycap mark. The faces of chat, names and lists also hold Symbola's emoji (outlines, drawn in
// the text's colour). Variation selectors and the zero-width joiner take no room, so a sequence
// of emoji shows as its parts; a character no face has shows as "�".

#include <imgui.h>

#include <filesystem>

namespace vl::ui {

enum class FontStyle { Regular, Strong, Italic, Mono };

// Sizes of the toolkit's text styles (pixels).
inline constexpr float kBodySize = 14.0f;
inline constexpr float kSmallSize = 11.0f;
inline constexpr float kHeadingSize = 20.0f;
inline constexpr float kMonoSize = 13.0f;

// Which emoji blocks the faces of chat, names and lists hold: all, those of the Basic
// Multilingual Plane only, or none.
enum class Pictographs { All, BasicPlane, Absent };

// Adds every face to `atlas` (it must be empty) and makes the regular body face its default.
// `text_ranges` (first and last code point pairs, 0-ended, alive until the atlas is built)
// replaces the blocks every face holds; none: the blocks above. Returns false when a face could
// not be added. The atlas is built (the renderer backend only uploads it); built again, it comes
// out the same. With `cache_file` the build is kept there and read back by the next start
// whose fonts and characters are the same (a file that is not such a build is built anew).
bool add_fonts(ImFontAtlas& atlas, const ImWchar* text_ranges = nullptr,
               Pictographs pictographs = Pictographs::All,
               const std::filesystem::path& cache_file = {});

// The baked face nearest to `size` in `style` (the body face of that style for size 0).
ImFont* font(FontStyle style, float size = 0.0f);

}  // namespace vl::ui
