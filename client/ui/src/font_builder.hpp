#pragma once
// An atlas builder that gives the same texture and glyphs as the toolkit's own stb_truetype
// builder, with the glyphs rasterised on several threads: the faces' glyphs are packed first,
// one after the other as the toolkit packs them, and only the rasterising, where the time goes,
// is shared out.

#include <imgui.h>

namespace vl::ui::detail {

// For `ImFontAtlas::FontBuilderIO`. Its build runs on the calling thread and up to three more
// (fewer on fewer cores); it fails where the toolkit's would (a font that does not load).
// Faces keep the sizes they were added with (13.5 stays 13.5), where the toolkit's own builder
// rounds every size down.
const ImFontBuilderIO& threaded_font_builder();
// The same with the toolkit's rounding, texture and glyphs byte for byte as its builder gives.
const ImFontBuilderIO& threaded_font_builder_whole_sizes();

// Gives a built atlas the RGBA form of its texture that `GetTexDataAsRGBA32` returns (white, the
// coverage as alpha), converted on several threads; an atlas that has it, or no texture, is left
// as it is.
void convert_to_rgba32(ImFontAtlas& atlas);

}  // namespace vl::ui::detail
