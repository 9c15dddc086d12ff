#pragma once
// An atlas builder that gives the same texture and glyphs as the toolkit's own stb_truetype
// builder, with the glyphs rasterised on several threads: the faces' glyphs are packed first,
// one after the other as the toolkit packs them, and only the rasterising, where the time goes,
// is shared out.

#include <imgui.h>

#include <cstddef>
#include <filesystem>

namespace vl::ui::detail {

// Builds the atlas on the calling thread and up to three more (fewer on fewer cores); fails where
// the toolkit's builder would (a font that does not load). With `cache_file`, an atlas of the
// same fonts and settings is read back from it instead, and a build is written there (0600,
// replaced whole): a file that does not read back whole as such an atlas is a build. Faces keep
// the sizes they were added with (13.5 stays 13.5), where the toolkit's own builder rounds every
// size down. `before_finish` is given the atlas, built or read back, before the toolkit's finish
// builds the fonts' lookup tables; false from it fails the build.
bool build_atlas(ImFontAtlas& atlas, const std::filesystem::path& cache_file = {},
                 bool (*before_finish)(ImFontAtlas&) = nullptr);

// Where the last `build_atlas` got its atlas from.
enum class AtlasSource { Built, Cache };
AtlasSource last_atlas_source();

// Memory for a texture of `bytes` bytes, from the toolkit's allocator, in huge pages where it can.
unsigned char* texture_memory(std::size_t bytes);

// For `ImFontAtlas::FontBuilderIO`: `build_atlas` without a cache file.
const ImFontBuilderIO& threaded_font_builder();
// The same with the toolkit's rounding, texture and glyphs byte for byte as its builder gives.
const ImFontBuilderIO& threaded_font_builder_whole_sizes();

// For `ImFontAtlas::FontBuilderIO`: the program's faces as `add_fonts` last set them up, with the
// cache file it was given (defined with the faces).
const ImFontBuilderIO& program_font_builder();

// Gives a built atlas the RGBA form of its texture that `GetTexDataAsRGBA32` returns (white, the
// coverage as alpha), converted on several threads; an atlas that has it, or no texture, is left
// as it is.
void convert_to_rgba32(ImFontAtlas& atlas);

}  // namespace vl::ui::detail
