#pragma once
// A built font atlas kept in a file, so the next start reads it back instead of rasterising
// every face again. The file holds what the build leaves before the toolkit's finish (the
// texture, the toolkit's own rectangles, each font's metrics and glyphs); the finish runs after
// a read as after a build, so both give the same atlas.

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace vl::ui::detail {

// Everything a build reads: the fonts' bytes, every font setting and glyph range, the atlas's
// settings and rectangles, and the toolkit's version.
std::uint64_t atlas_key(const ImFontAtlas& atlas);

// After `ImFontAtlasBuildInit`: gives `atlas` the texture (from `texture_memory`), rectangle
// places and fonts the file holds, when it holds a whole build of `key` that fits this atlas.
// Otherwise the atlas is left as it was and the answer is false.
bool read_atlas(ImFontAtlas& atlas, const std::filesystem::path& file, std::uint64_t key,
                unsigned char* (*texture_memory)(std::size_t));

// Writes the built atlas (before the finish) to `file`: a new file of mode 0600 put in its place
// whole, in a folder made 0700 where it is missing. A failure leaves the old file or none.
void write_atlas(const ImFontAtlas& atlas, const std::filesystem::path& file, std::uint64_t key);

}  // namespace vl::ui::detail
