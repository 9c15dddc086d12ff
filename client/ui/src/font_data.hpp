#pragma once
#include <span>

namespace vl::ui::detail {

enum class FontFile { Sans, Bold, Oblique, Mono, Serif, Symbols };

// The bytes of one embedded TrueType file; they live for the whole process.
std::span<const unsigned char> font_file(FontFile f);

}  // namespace vl::ui::detail
