/*
 * Keeps a built font atlas in a file and loads it back when the build's inputs are unchanged. The
 * key hashes those inputs, and the caller passes it both when writing and when reading. Reading
 * runs in three steps: the file is loaded and its hash compared, its parts are checked against the
 * atlas, and then they are applied. The atlas is changed in the last step, which has no failure
 * path, so a rejected file leaves it untouched. Structs go to the file as raw bytes, so the writer
 * and the parser must agree on order and layout.
 */
#include "atlas_cache.hpp"

#include <fcntl.h>
#include <imgui_internal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vl::ui::detail {

namespace {

// A 64-bit hash of four lanes over 32-byte blocks: fast enough for megabytes of font and
// texture at every start, and any changed byte changes it.
class Hash {
 public:
  // Bytes that do not fill a 32-byte block wait in `buffer_`, so how the input is split between
  // calls does not change the result. Adding 40 bytes mixes one block and keeps 8; adding 30 more
  // takes 24 to complete the second block and keeps 6.
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += n;
    if (buffered_ > 0) {
      const std::size_t take = std::min(n, sizeof buffer_ - buffered_);
      std::memcpy(buffer_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      n -= take;
      if (buffered_ < sizeof buffer_) return;
      block(buffer_);
      buffered_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) block(p);
    std::memcpy(buffer_, p, n);
    buffered_ = n;
  }
  // Hashes the object's own bytes, so `T` must have no padding and hold no pointer: either could
  // differ between runs for equal settings.
  template <typename T>
  void add(const T& v) {
    add(&v, sizeof v);
  }
  // Leaves the state as it is. The lanes are folded together, then the total length, then the up
  // to 31 bytes still buffered, one at a time; the last shifts and multiplications spread every
  // bit over the result.
  std::uint64_t value() const {
    std::uint64_t h = std::rotl(lane_[0], 1) + std::rotl(lane_[1], 7) + std::rotl(lane_[2], 12) +
                      std::rotl(lane_[3], 18);
    for (std::uint64_t l : lane_) h = (h ^ round(0, l)) * kP1 + kP4;
    h += total_;
    for (std::size_t i = 0; i < buffered_; ++i) h = std::rotl(h ^ (buffer_[i] * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    return h ^ (h >> 32);
  }

 private:
  static constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full,
                                 kP3 = 0x165667B19E3779F9ull, kP4 = 0x85EBCA77C2B2AE63ull,
                                 kP5 = 0x27D4EB2F165667C5ull;
  static std::uint64_t round(std::uint64_t acc, std::uint64_t in) {
    return std::rotl(acc + in * kP2, 31) * kP1;
  }
  void block(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t w;
      // Copied rather than cast, because `p` may point anywhere in the caller's data and need not
      // be aligned for a 64-bit read.
      std::memcpy(&w, p + 8 * i, 8);
      lane_[i] = round(lane_[i], w);
    }
  }
  std::array<std::uint64_t, 4> lane_{kP1 + kP2, kP2, 0, 0 - kP1};
  unsigned char buffer_[32]{};
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

// Changes whenever the builder would lay out or rasterise an atlas differently.
constexpr std::uint32_t kFormat = 1;
constexpr char kMagic[8] = {'v', 'l', 'a', 't', 'l', 'a', 's', '\n'};

// Written and read as raw memory. The fields are ordered so that no padding falls between them: 48
// bytes in all.
struct Header {
  char magic[8];
  std::uint32_t format;
  std::uint32_t toolkit;
  std::uint64_t key;
  std::uint32_t width, height;  // of the texture, one byte a pixel, after the rest
  std::uint64_t rest_size;      // the rectangles and fonts
  std::uint64_t content_hash;   // of the rest and the texture
};

// Fonts are named by index in the key and the file, since their addresses differ from run to run.
// A null or foreign font gives -1.
int index_of(const ImFontAtlas& atlas, const ImFont* font) {
  for (int i = 0; i < atlas.Fonts.Size; ++i)
    if (atlas.Fonts[i] == font) return i;
  return -1;
}

int index_of(const ImFontAtlas& atlas, const ImFontConfig* cfg) {
  if (cfg == nullptr) return -1;
  const std::ptrdiff_t i = cfg - atlas.ConfigData.Data;
  return i >= 0 && i < atlas.ConfigData.Size ? static_cast<int>(i) : -1;
}

// What a font holds before the finish.
struct FontRecord {
  std::int32_t config;  // index into the atlas's font settings; -1: the build left it unset
  std::int32_t config_count;
  float size, ascent, descent;
  std::int32_t surface;
  // How many `ImFontGlyph` follow this record in the file.
  std::uint32_t glyphs;
};

void put(std::vector<unsigned char>& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  out.insert(out.end(), b, b + n);
}

// Walks through the bytes in order. It refers to the vector without copying it, so the vector must
// outlive the reader.
class Reader {
 public:
  explicit Reader(const std::vector<unsigned char>& in) : in_(in) {}
  bool take(void* p, std::size_t n) {
    // `at_` stays within the size, so this subtraction cannot wrap, whereas `at_ + n` could for a
    // huge `n`.
    if (in_.size() - at_ < n) return false;
    std::memcpy(p, in_.data() + at_, n);
    at_ += n;
    return true;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  const std::vector<unsigned char>& in_;
  std::size_t at_ = 0;
};

// One `read` may return fewer bytes than asked, so it repeats until all `n` are there. An end of
// file before that counts as failure.
bool read_all(int fd, void* p, std::size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  while (n > 0) {
    const ssize_t got = ::read(fd, b, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    b += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Like `read_all`, continues after a short write and retries one that a signal interrupted.
bool write_all(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  while (n > 0) {
    const ssize_t put = ::write(fd, b, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    b += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Tries the folder itself first and climbs only when a parent is missing. With just `a` present,
// `a/b/c` fails, `a/b` is made, then `a/b/c`. The last result is not looked at: if the folder is
// still missing, creating the temporary file fails.
void make_dirs(const std::filesystem::path& dir) {
  if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
  if (errno != ENOENT || dir.parent_path() == dir) return;
  make_dirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's content once it has read back whole and unchanged.
struct Stored {
  Header head{};
  std::vector<unsigned char> rest;
  // Owns the texture until `apply` hands it to the atlas. It is released with `IM_FREE`, so
  // `texture_memory` must allocate with ImGui's allocator. Moving empties the source, so the
  // memory is freed once.
  struct Pixels {
    unsigned char* p = nullptr;
    Pixels() = default;
    Pixels(Pixels&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    Pixels& operator=(Pixels&&) = delete;
    ~Pixels() {
      if (p != nullptr) IM_FREE(p);
    }
  } pixels;
};

std::optional<Stored> read_file(const std::filesystem::path& file, std::uint64_t key,
                                unsigned char* (*texture_memory)(std::size_t)) {
  // A link is not followed: the cache is the program's own file.
  Fd in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return std::nullopt;
  struct stat st {};
  Stored s;
  Header& head = s.head;
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < sizeof head || !read_all(in.fd, &head, sizeof head))
    return std::nullopt;
  // Keeps the texture at 1 GiB or less (32768 × 32768 bytes) before memory is asked for.
  constexpr std::uint32_t kMaxSide = 32 * 1024;
  if (std::memcmp(head.magic, kMagic, sizeof kMagic) != 0 || head.format != kFormat ||
      head.toolkit != IMGUI_VERSION_NUM || head.key != key || head.width == 0 || head.height == 0 ||
      head.width > kMaxSide || head.height > kMaxSide)
    return std::nullopt;
  const std::uint64_t texture = std::uint64_t{head.width} * head.height;
  // `rest_size` is compared alone first so that the sum after it cannot wrap. The exact match then
  // turns away a cut or lengthened file before anything is allocated.
  if (head.rest_size > static_cast<std::uint64_t>(st.st_size) ||
      static_cast<std::uint64_t>(st.st_size) != sizeof head + head.rest_size + texture)
    return std::nullopt;
  s.rest.resize(head.rest_size);
  if (!read_all(in.fd, s.rest.data(), s.rest.size())) return std::nullopt;
  // Stored in the owner at once, so the returns below free it.
  s.pixels.p = texture_memory(texture);
  if (!read_all(in.fd, s.pixels.p, texture)) return std::nullopt;
  // The rest, then the texture: the same order as in `write_atlas`, or the hashes would not match.
  Hash content;
  content.add(s.rest.data(), s.rest.size());
  content.add(s.pixels.p, texture);
  if (content.value() != head.content_hash) return std::nullopt;
  return s;
}

// The rectangles' places and the fonts, checked to fit this atlas before any of it is used.
struct Parts {
  std::vector<std::array<unsigned short, 2>> places;
  std::vector<FontRecord> records;
  std::vector<std::vector<ImFontGlyph>> glyphs;
};

// Reads in the order `write_atlas` puts: rectangle count and places, font count, then each font's
// record followed by its glyphs. Everything goes into `Parts`, so a bad value near the end costs
// nothing but the copy.
std::optional<Parts> parse(const ImFontAtlas& atlas, const Stored& s) {
  Reader r(s.rest);
  Parts parts;
  std::uint32_t rects = 0;
  if (!r.take(&rects, sizeof rects) || rects != static_cast<std::uint32_t>(atlas.CustomRects.Size))
    return std::nullopt;
  parts.places.resize(rects);
  for (std::uint32_t i = 0; i < rects; ++i) {
    const ImFontAtlasCustomRect& want = atlas.CustomRects[static_cast<int>(i)];
    auto& place = parts.places[i];
    if (!r.take(&place[0], sizeof place[0]) || !r.take(&place[1], sizeof place[1]))
      return std::nullopt;
    // The finish draws the toolkit's own pixels there.
    if (place[0] + std::uint32_t{want.Width} > s.head.width ||
        place[1] + std::uint32_t{want.Height} > s.head.height)
      return std::nullopt;
  }
  std::uint32_t fonts = 0;
  if (!r.take(&fonts, sizeof fonts) || fonts != static_cast<std::uint32_t>(atlas.Fonts.Size))
    return std::nullopt;
  parts.records.resize(fonts);
  parts.glyphs.resize(fonts);
  for (std::uint32_t i = 0; i < fonts; ++i) {
    FontRecord& rec = parts.records[i];
    // The glyph limit also bounds the `resize` below, and it is the limit ImGui's lookup tables
    // have, which reserve 0xFFFF for "no glyph".
    if (!r.take(&rec, sizeof rec) || rec.config < -1 || rec.config >= atlas.ConfigData.Size ||
        rec.config_count < 0 || rec.config_count > atlas.ConfigData.Size || rec.glyphs >= 0xFFFF)
      return std::nullopt;
    // The setting a font points to must be one that builds this very font.
    if (rec.config >= 0 && atlas.ConfigData[rec.config].DstFont != atlas.Fonts[static_cast<int>(i)])
      return std::nullopt;
    std::vector<ImFontGlyph>& glyphs = parts.glyphs[i];
    glyphs.resize(rec.glyphs);
    if (!r.take(glyphs.data(), sizeof(ImFontGlyph) * rec.glyphs)) return std::nullopt;
    // ImGui sizes a font's lookup tables by its highest code point, so one out of range would ask
    // for a huge table.
    for (const ImFontGlyph& g : glyphs)
      if (g.Codepoint > IM_UNICODE_CODEPOINT_MAX) return std::nullopt;
  }
  // Bytes left over mean the content was not laid out as this parser reads it.
  if (!r.done()) return std::nullopt;
  return parts;
}

// What the build would have left: the texture, the rectangles' places, each font set up by its
// first setting with its glyphs.
void apply(ImFontAtlas& atlas, Stored& s, const Parts& parts) {
  atlas.TexWidth = static_cast<int>(s.head.width);
  atlas.TexHeight = static_cast<int>(s.head.height);
  // Turns pixels into texture coordinates: in a texture 512 wide, pixel 256 becomes 0.5.
  atlas.TexUvScale =
      ImVec2(1.0f / static_cast<float>(atlas.TexWidth), 1.0f / static_cast<float>(atlas.TexHeight));
  // The atlas owns the texture from here; the null left behind keeps `Stored` from freeing it.
  atlas.TexPixelsAlpha8 = std::exchange(s.pixels.p, nullptr);
  for (std::size_t i = 0; i < parts.places.size(); ++i) {
    atlas.CustomRects[static_cast<int>(i)].X = parts.places[i][0];
    atlas.CustomRects[static_cast<int>(i)].Y = parts.places[i][1];
  }
  for (std::size_t i = 0; i < parts.records.size(); ++i) {
    ImFont* f = atlas.Fonts[static_cast<int>(i)];
    const FontRecord& rec = parts.records[i];
    if (rec.config < 0) continue;  // as the build leaves a font it gave no glyph
    // Must come before the assignments below, since it resets the metrics, the glyphs and the
    // atlas pointer.
    f->ClearOutputData();
    f->FontSize = rec.size;
    f->ConfigData = &atlas.ConfigData[rec.config];
    f->ConfigDataCount = static_cast<short>(rec.config_count);
    f->ContainerAtlas = &atlas;
    f->Ascent = rec.ascent;
    f->Descent = rec.descent;
    f->Glyphs.resize(static_cast<int>(rec.glyphs));
    if (rec.glyphs > 0)
      std::memcpy(f->Glyphs.Data, parts.glyphs[i].data(), sizeof(ImFontGlyph) * rec.glyphs);
    f->MetricsTotalSurface = rec.surface;
    // The lookup tables are not in the file; this flag has ImGui rebuild them from the glyphs.
    f->DirtyLookupTables = true;
  }
}

}  // namespace

std::uint64_t atlas_key(const ImFontAtlas& atlas) {
  Hash h;
  h.add(kFormat);
  h.add(IMGUI_VERSION_NUM);
  // Glyphs are stored as raw structs, so a change of their size must change the key.
  h.add(sizeof(ImFontGlyph));
  h.add(atlas.Flags);
  h.add(atlas.TexDesiredWidth);
  h.add(atlas.TexGlyphPadding);
  h.add(atlas.FontBuilderFlags);
  h.add(atlas.CustomRects.Size);
  for (const ImFontAtlasCustomRect& r : atlas.CustomRects) {
    h.add(r.Width);
    h.add(r.Height);
    h.add(r.GlyphID);
    h.add(r.GlyphAdvanceX);
    h.add(r.GlyphOffset);
    h.add(index_of(atlas, r.Font));
  }
  h.add(atlas.Fonts.Size);
  // Faces share a handful of files: each file's bytes are hashed once.
  std::unordered_map<const void*, std::uint64_t> files;
  h.add(atlas.ConfigData.Size);
  for (const ImFontConfig& cfg : atlas.ConfigData) {
    // Keyed by the data's address: a second setting on the same bytes finds the hash already
    // there. Without data the hash stays 0.
    auto [file, added] = files.try_emplace(cfg.FontData, 0);
    if (added && cfg.FontData != nullptr && cfg.FontDataSize > 0) {
      Hash bytes;
      bytes.add(cfg.FontData, static_cast<std::size_t>(cfg.FontDataSize));
      file->second = bytes.value();
    }
    h.add(file->second);
    h.add(cfg.FontDataSize);
    h.add(cfg.FontNo);
    h.add(cfg.SizePixels);
#if IMGUI_VERSION_NUM >= 18990
    h.add(cfg.RasterizerDensity);
#endif
    h.add(cfg.OversampleH);
    h.add(cfg.OversampleV);
    h.add(cfg.PixelSnapH);
    h.add(cfg.GlyphExtraSpacing);
    h.add(cfg.GlyphOffset);
    h.add(cfg.GlyphMinAdvanceX);
    h.add(cfg.GlyphMaxAdvanceX);
    h.add(cfg.MergeMode);
    h.add(cfg.FontBuilderFlags);
    h.add(cfg.RasterizerMultiply);
    h.add(cfg.EllipsisChar);
    h.add(index_of(atlas, cfg.DstFont));
    const ImWchar* ranges = cfg.GlyphRanges;
    // No ranges means ImGui's default ones, so those are hashed in their place.
    if (ranges == nullptr) ranges = const_cast<ImFontAtlas&>(atlas).GetGlyphRangesDefault();
    for (; ranges[0] != 0 && ranges[1] != 0; ranges += 2) h.add(ranges, 2 * sizeof(ImWchar));
    // Marks the end of this list, so its pairs cannot run into the next setting's values.
    h.add(ImWchar{0});
  }
  return h.value();
}

void write_atlas(const ImFontAtlas& atlas, const std::filesystem::path& file, std::uint64_t key) {
  if (atlas.TexPixelsAlpha8 == nullptr || atlas.TexWidth <= 0 || atlas.TexHeight <= 0) return;
  std::vector<unsigned char> rest;
  const auto rects = static_cast<std::uint32_t>(atlas.CustomRects.Size);
  put(rest, &rects, sizeof rects);
  // Only the places are saved; the sizes are part of the key.
  for (const ImFontAtlasCustomRect& r : atlas.CustomRects) {
    put(rest, &r.X, sizeof r.X);
    put(rest, &r.Y, sizeof r.Y);
  }
  const auto fonts = static_cast<std::uint32_t>(atlas.Fonts.Size);
  put(rest, &fonts, sizeof fonts);
  for (const ImFont* f : atlas.Fonts) {
    const FontRecord rec{index_of(atlas, f->ConfigData),
                         f->ConfigDataCount,
                         f->FontSize,
                         f->Ascent,
                         f->Descent,
                         f->MetricsTotalSurface,
                         static_cast<std::uint32_t>(f->Glyphs.Size)};
    put(rest, &rec, sizeof rec);
    put(rest, f->Glyphs.Data, sizeof(ImFontGlyph) * static_cast<std::size_t>(f->Glyphs.Size));
  }
  const std::size_t texture =
      static_cast<std::size_t>(atlas.TexWidth) * static_cast<std::size_t>(atlas.TexHeight);
  Hash content;
  content.add(rest.data(), rest.size());
  content.add(atlas.TexPixelsAlpha8, texture);
  Header head{};
  std::memcpy(head.magic, kMagic, sizeof kMagic);
  head.format = kFormat;
  head.toolkit = IMGUI_VERSION_NUM;
  head.key = key;
  head.width = static_cast<std::uint32_t>(atlas.TexWidth);
  head.height = static_cast<std::uint32_t>(atlas.TexHeight);
  head.rest_size = rest.size();
  head.content_hash = content.value();

  make_dirs(file.parent_path());
  // A new file beside the old one (mkostemp makes it 0600 and follows no link), renamed over it
  // once whole: a reader meets the old build or the new one, never part of one.
  std::string temp = file.string() + ".XXXXXX";
  Fd out{::mkostemp(temp.data(), O_CLOEXEC)};
  if (out.fd < 0) return;
  // Stops at the first failed part; the header goes first, as `read_file` expects.
  const bool written = write_all(out.fd, &head, sizeof head) &&
                       write_all(out.fd, rest.data(), rest.size()) &&
                       write_all(out.fd, atlas.TexPixelsAlpha8, texture);
  // Closed by hand because a write error may surface only at `close`; the -1 keeps `Fd` from
  // closing it again.
  const int fd = out.fd;
  out.fd = -1;
  // `close` stands first so that it runs even after a failed write, and the rename happens only
  // when all before it succeeded.
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), file.c_str()) != 0)
    ::unlink(temp.c_str());
}

// When `parse` refuses the content, `stored` frees the texture on return.
bool read_atlas(ImFontAtlas& atlas, const std::filesystem::path& file, std::uint64_t key,
                unsigned char* (*texture_memory)(std::size_t)) {
  std::optional<Stored> stored = read_file(file, key, texture_memory);
  if (!stored) return false;
  std::optional<Parts> parts = parse(atlas, *stored);
  if (!parts) return false;
  apply(atlas, *stored, *parts);
  return true;
}

}  // namespace vl::ui::detail
