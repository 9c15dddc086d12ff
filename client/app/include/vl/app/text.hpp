#pragma once
// Text helpers the interface model shares: trimming, cutting by characters, UTF-8 byte counts.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vl::app {

// `s` without leading and trailing Unicode White_Space (not only ASCII blanks).
std::string_view trim_unicode_ws(std::string_view s);

// The first `n` characters (Unicode scalar values) of `s`; `cut` tells whether more followed.
// Never splits a multi-byte character; a stray continuation byte counts with the character before.
std::string_view first_chars(std::string_view s, std::size_t n, bool* cut = nullptr);

// `s` when it has at most `n` characters, else its first `n` characters and "…".
std::string ellipsize(std::string_view s, std::size_t n);

// The first line of `s` (up to the first line break, which is not included).
std::string_view first_line(std::string_view s);

// The width a text takes when drawn (the window measures with its fonts).
using Measure = std::function<float(std::string_view)>;
// `s` when it fits `width`, else its longest start that fits with "…" after it (cut between
// characters); empty when not even "…" fits.
std::string fit_width(std::string_view s, float width, const Measure& measure);

}  // namespace vl::app
