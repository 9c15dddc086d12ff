#include "font_builder.hpp"

#include <imgui_internal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "atlas_cache.hpp"

// Declarations only: the implementation is the toolkit's one copy.
#include <imstb_rectpack.h>
#include <imstb_truetype.h>

namespace vl::ui::detail {

namespace {

// Runs `job(i)` for every i below `n`, on the calling thread and up to three more.
template <typename Job>
void parallel_for(std::size_t n, const Job& job) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) job(i);
  };
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 4, n});
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads, same result
    }
  }
  work();
}

}  // namespace

// Memory for a texture. A page the program touches first costs more than the glyphs drawn into
// it (a fault each, slow under a hypervisor): the texture asks for huge pages, a few faults in
// place of hundreds.
unsigned char* texture_memory(std::size_t bytes) {
  auto* p = static_cast<unsigned char*>(IM_ALLOC(bytes));
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  return p;
}

namespace {

std::atomic<AtlasSource> g_last_source{AtlasSource::Built};

// One font file at one size, merged into one of the atlas's fonts.
struct Source {
  ImFontConfig* cfg = nullptr;
  stbtt_fontinfo info{};
  std::vector<int> codepoints;  // ascending: those no earlier source of its font gave it
  std::size_t first = 0;        // of its glyphs in the rect and packed-glyph arrays
};

// Each codepoint of a font goes to the first of its sources that has a glyph for it; a source's
// codepoints are packed in ascending order.
void choose_glyphs(ImFontAtlas& atlas, std::vector<Source>& sources) {
  std::vector<std::vector<bool>> taken(static_cast<std::size_t>(atlas.Fonts.Size));
  for (Source& src : sources) {
    const ImWchar* ranges =
        src.cfg->GlyphRanges != nullptr ? src.cfg->GlyphRanges : atlas.GetGlyphRangesDefault();
    unsigned highest = 0;
    for (const ImWchar* r = ranges; r[0] != 0 && r[1] != 0; r += 2)
      highest = std::max(highest, static_cast<unsigned>(r[1]));
    std::vector<bool> mine(highest + 1);
    std::vector<bool>& font_taken = taken[static_cast<std::size_t>(
        std::find(atlas.Fonts.begin(), atlas.Fonts.end(), src.cfg->DstFont) - atlas.Fonts.begin())];
    if (font_taken.size() < highest + 1) font_taken.resize(highest + 1);
    for (const ImWchar* r = ranges; r[0] != 0 && r[1] != 0; r += 2) {
      for (unsigned c = r[0]; c <= r[1]; ++c) {
        if (font_taken[c] || stbtt_FindGlyphIndex(&src.info, static_cast<int>(c)) == 0) continue;
        font_taken[c] = true;
        mine[c] = true;
      }
    }
    for (unsigned c = 0; c <= highest; ++c)
      if (mine[c]) src.codepoints.push_back(static_cast<int>(c));
  }
}

// Glyphs are rasterised at the face's size times its density and drawn at the face's size.
float scale_of(const Source& src) {
  const float size = src.cfg->SizePixels * src.cfg->RasterizerDensity;
  return size > 0.0f ? stbtt_ScaleForPixelHeight(&src.info, size)
                     : stbtt_ScaleForMappingEmToPixels(&src.info, -size);
}

// Every glyph's rectangle with the padding and the oversampling's extra pixels; returns the
// surface they cover.
int measure_glyphs(const ImFontAtlas& atlas, std::vector<Source>& sources,
                   std::vector<stbrp_rect>& rects) {
  std::size_t glyphs = 0;
  for (const Source& src : sources) glyphs += src.codepoints.size();
  rects.reserve(glyphs);
  int surface = 0;
  for (Source& src : sources) {
    src.first = rects.size();
    const float scale = scale_of(src);
    const int oh = src.cfg->OversampleH, ov = src.cfg->OversampleV;
    for (int c : src.codepoints) {
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      stbtt_GetGlyphBitmapBoxSubpixel(&src.info, stbtt_FindGlyphIndex(&src.info, c), scale * oh,
                                      scale * ov, 0, 0, &x0, &y0, &x1, &y1);
      stbrp_rect r{};
      r.w = static_cast<stbrp_coord>(x1 - x0 + atlas.TexGlyphPadding + oh - 1);
      r.h = static_cast<stbrp_coord>(y1 - y0 + atlas.TexGlyphPadding + ov - 1);
      surface += r.w * r.h;
      rects.push_back(r);
    }
  }
  return surface;
}

int texture_width(const ImFontAtlas& atlas, int surface) {
  if (atlas.TexDesiredWidth > 0) return atlas.TexDesiredWidth;
  const int side = static_cast<int>(std::sqrt(static_cast<float>(surface))) + 1;
  for (int w : {4096, 2048, 1024})
    if (static_cast<float>(side) >= static_cast<float>(w) * 0.7f) return w;
  return 512;
}

// A share of the rasterising: some glyphs of one source.
struct Task {
  const Source* src;
  std::size_t begin, end;  // into the source's codepoints
};

void rasterise(const ImFontAtlas& atlas, stbtt_pack_context spc, const Task& t,
               std::span<stbrp_rect> rects, std::span<stbtt_packedchar> packed) {
  const Source& src = *t.src;
  stbtt_fontinfo info = src.info;
  stbtt_pack_range range{};
  range.font_size = src.cfg->SizePixels * src.cfg->RasterizerDensity;
  range.array_of_unicode_codepoints = const_cast<int*>(src.codepoints.data() + t.begin);
  range.num_chars = static_cast<int>(t.end - t.begin);
  range.chardata_for_range = packed.data() + src.first + t.begin;
  range.h_oversample = static_cast<unsigned char>(src.cfg->OversampleH);
  range.v_oversample = static_cast<unsigned char>(src.cfg->OversampleV);
  stbrp_rect* mine = rects.data() + src.first + t.begin;
  stbtt_PackFontRangesRenderIntoRects(&spc, &info, &range, 1, mine);
  if (src.cfg->RasterizerMultiply == 1.0f) return;
  unsigned char table[256];
  ImFontAtlasBuildMultiplyCalcLookupTable(table, src.cfg->RasterizerMultiply);
  for (std::size_t i = 0; i < t.end - t.begin; ++i) {
    const stbrp_rect& r = mine[i];
    if (r.was_packed)
      ImFontAtlasBuildMultiplyRectAlpha8(table, atlas.TexPixelsAlpha8, r.x, r.y, r.w, r.h,
                                         atlas.TexWidth);
  }
}

// The glyphs' rectangles do not overlap, so threads write the texture side by side. The
// shares are small enough that no thread is left with a long one at the end.
void rasterise_all(const ImFontAtlas& atlas, const stbtt_pack_context& spc,
                   const std::vector<Source>& sources, std::vector<stbrp_rect>& rects,
                   std::vector<stbtt_packedchar>& packed) {
  constexpr std::size_t kShare = 96;
  std::vector<Task> tasks;
  for (const Source& src : sources) {
    for (std::size_t b = 0; b < src.codepoints.size(); b += kShare)
      tasks.push_back({&src, b, std::min(b + kShare, src.codepoints.size())});
  }
  parallel_for(tasks.size(),
               [&](std::size_t i) { rasterise(atlas, spc, tasks[i], rects, packed); });
}

// The toolkit's font setup for each source, then its glyphs at their places in the texture.
void add_glyphs(ImFontAtlas& atlas, std::vector<Source>& sources,
                const std::vector<stbtt_packedchar>& packed) {
  for (Source& src : sources) {
    if (src.codepoints.empty()) continue;
    ImFontConfig& cfg = *src.cfg;
    ImFont* font = cfg.DstFont;
    int ascent = 0, descent = 0, line_gap = 0;
    stbtt_GetFontVMetrics(&src.info, &ascent, &descent, &line_gap);
    const float scale = stbtt_ScaleForPixelHeight(&src.info, cfg.SizePixels);
    ImFontAtlasBuildSetupFont(
        &atlas, font, &cfg, ImTrunc(static_cast<float>(ascent) * scale + (ascent > 0 ? 1 : -1)),
        ImTrunc(static_cast<float>(descent) * scale + (descent > 0 ? 1 : -1)));
    const float dx = cfg.GlyphOffset.x;
    const float dy = cfg.GlyphOffset.y + IM_ROUND(font->Ascent);
    const float inv = 1.0f / cfg.RasterizerDensity;
    for (std::size_t i = 0; i < src.codepoints.size(); ++i) {
      stbtt_aligned_quad q;
      float x = 0.0f, y = 0.0f;
      stbtt_GetPackedQuad(packed.data() + src.first, atlas.TexWidth, atlas.TexHeight,
                          static_cast<int>(i), &x, &y, &q, 0);
      font->AddGlyph(&cfg, static_cast<ImWchar>(src.codepoints[i]), q.x0 * inv + dx,
                     q.y0 * inv + dy, q.x1 * inv + dx, q.y1 * inv + dy, q.s0, q.t0, q.s1, q.t1,
                     packed[src.first + i].xadvance * inv);
    }
  }
}

bool build(ImFontAtlas* atlas, bool keep_sizes, const std::filesystem::path& cache_file,
           bool (*before_finish)(ImFontAtlas&)) {
  IM_ASSERT(atlas->ConfigData.Size > 0);
  std::vector<float> sizes;
  for (const ImFontConfig& cfg : atlas->ConfigData) sizes.push_back(cfg.SizePixels);
  ImFontAtlasBuildInit(atlas);  // rounds every size down
  if (keep_sizes) {
    for (int i = 0; i < atlas->ConfigData.Size; ++i)
      atlas->ConfigData[i].SizePixels = sizes[static_cast<std::size_t>(i)];
  }
  atlas->TexID = ImTextureID{};
  atlas->TexWidth = atlas->TexHeight = 0;
  atlas->TexUvScale = ImVec2(0.0f, 0.0f);
  atlas->TexUvWhitePixel = ImVec2(0.0f, 0.0f);
  atlas->ClearTexData();

  std::vector<Source> sources(static_cast<std::size_t>(atlas->ConfigData.Size));
  for (int i = 0; i < atlas->ConfigData.Size; ++i) {
    Source& src = sources[static_cast<std::size_t>(i)];
    src.cfg = &atlas->ConfigData[i];
    if (std::find(atlas->Fonts.begin(), atlas->Fonts.end(), src.cfg->DstFont) == atlas->Fonts.end())
      return false;
    const auto* data = static_cast<const unsigned char*>(src.cfg->FontData);
    const int offset = stbtt_GetFontOffsetForIndex(data, src.cfg->FontNo);
    if (offset < 0 || !stbtt_InitFont(&src.info, data, offset)) return false;
  }
  const std::uint64_t key = cache_file.empty() ? 0 : atlas_key(*atlas);
  if (!cache_file.empty() && read_atlas(*atlas, cache_file, key, &texture_memory)) {
    g_last_source = AtlasSource::Cache;
    if (before_finish != nullptr && !before_finish(*atlas)) return false;
    ImFontAtlasBuildFinish(atlas);
    return true;
  }
  g_last_source = AtlasSource::Built;
  choose_glyphs(*atlas, sources);
  std::vector<stbrp_rect> rects;
  const int surface = measure_glyphs(*atlas, sources, rects);
  atlas->TexWidth = texture_width(*atlas, surface);

  // The toolkit's own rectangles (the white pixel, the lines, the mouse cursors) first, at the
  // top left; they set the height so far.
  constexpr int kMaxHeight = 32 * 1024;
  stbtt_pack_context spc{};
  stbtt_PackBegin(&spc, nullptr, atlas->TexWidth, kMaxHeight, 0, atlas->TexGlyphPadding, nullptr);
  ImFontAtlasBuildPackCustomRects(atlas, spc.pack_info);
  int height = atlas->TexHeight;
  for (const Source& src : sources) {
    if (src.codepoints.empty()) continue;
    stbrp_rect* r = rects.data() + src.first;
    const auto n = static_cast<int>(src.codepoints.size());
    stbrp_pack_rects(static_cast<stbrp_context*>(spc.pack_info), r, n);
    for (int i = 0; i < n; ++i)
      if (r[i].was_packed) height = std::max(height, r[i].y + r[i].h);
  }
  atlas->TexHeight = (atlas->Flags & ImFontAtlasFlags_NoPowerOfTwoHeight) != 0
                         ? height + 1
                         : ImUpperPowerOfTwo(height);
  atlas->TexUvScale = ImVec2(1.0f / static_cast<float>(atlas->TexWidth),
                             1.0f / static_cast<float>(atlas->TexHeight));
  // Allocated in the toolkit's order, so an atlas built again finds its memory where the last
  // one left it.
  std::vector<stbtt_packedchar> packed(rects.size());
  const auto bytes = static_cast<std::size_t>(atlas->TexWidth) * atlas->TexHeight;
  atlas->TexPixelsAlpha8 = texture_memory(bytes);
  std::memset(atlas->TexPixelsAlpha8, 0, bytes);
  spc.pixels = atlas->TexPixelsAlpha8;
  spc.height = atlas->TexHeight;

  rasterise_all(*atlas, spc, sources, rects, packed);
  stbtt_PackEnd(&spc);
  rects = {};
  add_glyphs(*atlas, sources, packed);
  if (!cache_file.empty()) write_atlas(*atlas, cache_file, key);
  if (before_finish != nullptr && !before_finish(*atlas)) return false;
  ImFontAtlasBuildFinish(atlas);
  return true;
}

}  // namespace

bool build_atlas(ImFontAtlas& atlas, const std::filesystem::path& cache_file,
                 bool (*before_finish)(ImFontAtlas&)) {
  return build(&atlas, true, cache_file, before_finish);
}

AtlasSource last_atlas_source() {
  return g_last_source;
}

void convert_to_rgba32(ImFontAtlas& atlas) {
  if (atlas.TexPixelsRGBA32 != nullptr || atlas.TexPixelsAlpha8 == nullptr) return;
  const auto width = static_cast<std::size_t>(atlas.TexWidth);
  const auto height = static_cast<std::size_t>(atlas.TexHeight);
  auto* rgba = reinterpret_cast<unsigned int*>(texture_memory(width * height * 4));
  const unsigned char* alpha = atlas.TexPixelsAlpha8;
  constexpr std::size_t kRows = 64;
  parallel_for((height + kRows - 1) / kRows, [&](std::size_t band) {
    const std::size_t end = std::min(height, (band + 1) * kRows) * width;
    for (std::size_t i = band * kRows * width; i < end; ++i)
      rgba[i] = IM_COL32(255, 255, 255, static_cast<unsigned int>(alpha[i]));
  });
  atlas.TexPixelsRGBA32 = rgba;
}

const ImFontBuilderIO& threaded_font_builder() {
  static const ImFontBuilderIO io{
      [](ImFontAtlas* atlas) { return build(atlas, true, {}, nullptr); }};
  return io;
}

const ImFontBuilderIO& threaded_font_builder_whole_sizes() {
  static const ImFontBuilderIO io{
      [](ImFontAtlas* atlas) { return build(atlas, false, {}, nullptr); }};
  return io;
}

}  // namespace vl::ui::detail
