// The TrueType files baked into the program; the paths come from the build.
#include "font_data.hpp"

// The path is a string literal spliced into the assembler text, so the file is read when this unit
// is assembled. The end label stands before the extra zero byte, which is therefore not counted in
// the size. `.previous` returns to the section in use before, or what follows would land in
// `.rodata`.
#define VL_EMBED(sym, path)                                         \
  asm(".section .rodata\n.balign 16\n.global " #sym "_begin\n" #sym \
      "_begin:\n"                                                   \
      ".incbin \"" path "\"\n.global " #sym "_end\n" #sym "_end:\n.byte 0\n.previous\n")

VL_EMBED(vl_font_sans, VL_FONT_SANS);
VL_EMBED(vl_font_bold, VL_FONT_BOLD);
VL_EMBED(vl_font_oblique, VL_FONT_OBLIQUE);
VL_EMBED(vl_font_mono, VL_FONT_MONO);
VL_EMBED(vl_font_serif, VL_FONT_SERIF);
VL_EMBED(vl_font_symbols, VL_FONT_SYMBOLS);

extern "C" {
// Declared as arrays because the labels mark the bytes themselves; a pointer would take the font's
// first bytes for an address. C linkage keeps the names equal to the assembler's.
extern const unsigned char vl_font_sans_begin[], vl_font_sans_end[];
extern const unsigned char vl_font_bold_begin[], vl_font_bold_end[];
extern const unsigned char vl_font_oblique_begin[], vl_font_oblique_end[];
extern const unsigned char vl_font_mono_begin[], vl_font_mono_end[];
extern const unsigned char vl_font_serif_begin[], vl_font_serif_end[];
extern const unsigned char vl_font_symbols_begin[], vl_font_symbols_end[];
}

namespace vl::ui::detail {

namespace {
std::span<const unsigned char> span_of(const unsigned char* b, const unsigned char* e) {
  return {b, static_cast<std::size_t>(e - b)};
}
}  // namespace

std::span<const unsigned char> font_file(FontFile f) {
  switch (f) {
    case FontFile::Sans:
      return span_of(vl_font_sans_begin, vl_font_sans_end);
    case FontFile::Bold:
      return span_of(vl_font_bold_begin, vl_font_bold_end);
    case FontFile::Oblique:
      return span_of(vl_font_oblique_begin, vl_font_oblique_end);
    case FontFile::Mono:
      return span_of(vl_font_mono_begin, vl_font_mono_end);
    case FontFile::Serif:
      return span_of(vl_font_serif_begin, vl_font_serif_end);
    case FontFile::Symbols:
      return span_of(vl_font_symbols_begin, vl_font_symbols_end);
  }
  // Reached only by a value outside the enumerators, which gets an empty span.
  return {};
}

}  // namespace vl::ui::detail
