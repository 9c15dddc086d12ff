// The one copy of stb_rect_pack and stb_truetype in the program: the toolkit's atlas builder and
// ours (which rasterises on several threads) both call it. The math is the toolkit's, so glyphs
// come out as its own copy would draw them; memory comes from malloc, since the toolkit's
// allocator counts into its context and is not for other threads.
#include <imgui.h>
#include <imgui_internal.h>

#define STBRP_ASSERT(x) \
  do {                  \
    IM_ASSERT(x);       \
  } while (0)
#define STBRP_SORT ImQsort
#define STB_RECT_PACK_IMPLEMENTATION
#include <imstb_rectpack.h>

#define STBTT_assert(x) \
  do {                  \
    IM_ASSERT(x);       \
  } while (0)
#define STBTT_fmod(x, y) ImFmod(x, y)
#define STBTT_sqrt(x) ImSqrt(x)
#define STBTT_pow(x, y) ImPow(x, y)
#define STBTT_fabs(x) ImFabs(x)
#define STBTT_ifloor(x) ((int)ImFloor(x))
#define STBTT_iceil(x) ((int)ImCeil(x))
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>
