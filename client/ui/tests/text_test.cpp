#include "vl/ui/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "../src/font_data.hpp"

// To ask which font has a character.
#include <imstb_truetype.h>

#include "support/headless.hpp"
#include "vl/ui/fonts.hpp"
#include "vl/ui/widgets.hpp"

namespace vl::ui {
namespace {

TEST(Fonts, EveryFaceHasEverySymbolThePagesUse) {
  test::HeadlessImGui gui;
  const char32_t symbols[] = {U'—', U'●', U'○', U'◌', U'…', U'‹', U'↑', U'↓', U'≈', U'⚙',
                              U'⚠', U'✎', U'✕', U'⤷', U'ä', U'ö', U'ü', U'ß', U'Ä'};
  for (FontStyle s : {FontStyle::Regular, FontStyle::Strong, FontStyle::Italic, FontStyle::Mono}) {
    ImFont* f = font(s);
    ASSERT_NE(f, nullptr);
    for (char32_t c : symbols) {
      EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << "style " << static_cast<int>(s) << " U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  // The pictographs of the channel list, the settings page and the chat view's delete button
  // are real outlines at their own code points, not empty boxes.
  for (FontStyle s : {FontStyle::Regular, FontStyle::Strong}) {
    for (char32_t c : {U'🔊', U'🎙', U'🗑'}) {
      const ImFontGlyph* g = font(s)->FindGlyphNoFallback(static_cast<ImWchar>(c));
      ASSERT_NE(g, nullptr) << "U+" << std::hex << static_cast<unsigned>(c);
      EXPECT_TRUE(g->Visible);
      EXPECT_GT(g->X1 - g->X0, 4.0f) << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

// The faces of chat, names and lists draw emoji and the symbol blocks DejaVu lacks; the other
// faces do not hold them (each face holding them costs atlas room).
TEST(Fonts, TheChatFacesHoldTheEmoji) {
  test::HeadlessImGui gui;
  struct Face {
    FontStyle style;
    float size;
    bool emoji;
  };
  const Face faces[] = {
      {FontStyle::Regular, 14.0f, true},  {FontStyle::Regular, 13.5f, true},
      {FontStyle::Regular, 12.5f, true},  {FontStyle::Regular, 11.0f, true},
      {FontStyle::Strong, 14.0f, true},   {FontStyle::Strong, 13.0f, true},
      {FontStyle::Strong, 20.0f, true},   {FontStyle::Mono, 13.0f, true},
      {FontStyle::Regular, 10.5f, false}, {FontStyle::Regular, 11.5f, false},
      {FontStyle::Regular, 13.0f, false}, {FontStyle::Regular, 15.0f, false},
      {FontStyle::Strong, 18.0f, false},  {FontStyle::Italic, 14.0f, false},
  };
  // One character of each block, and the parts of "👍🏽" and "🇩🇪".
  const char32_t emoji[] = {U'😀',    U'🙏',    U'👍',    U'🎉', U'🌀', U'🗿', U'🏽', U'🚀', U'🛑',
                            U'🤐', U'🦀', U'🧀', U'🇩', U'🇪', U'🅰', U'🈁',    U'🀄', U'🃏',
                            U'⌚',    U'⏰',    U'Ⓜ',    U'⤴', U'⭐', U'⭕', U'㊗',   U'㊙'};
  for (const Face& face : faces) {
    ImFont* f = font(face.style, face.size);
    ASSERT_FLOAT_EQ(f->FontSize, face.size);
    for (char32_t c : emoji) {
      const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(c));
      if (!face.emoji) {
        if (c > 0xFFFF) {
          EXPECT_EQ(g, nullptr) << face.size << " px U+" << std::hex << unsigned(c);
        }
        continue;
      }
      ASSERT_NE(g, nullptr) << face.size << " px U+" << std::hex << static_cast<unsigned>(c);
      EXPECT_TRUE(g->Visible && g->X1 - g->X0 >= 2.0f && g->AdvanceX >= 4.0f)
          << face.size << " px U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

// Variation selectors and the joiner take no room in any face, so "❤️" is as wide as "❤" and
// a joined emoji is as wide as its parts; a character no font has is the replacement glyph.
TEST(Fonts, SequencesAreDrawnAsTheirParts) {
  test::HeadlessImGui gui;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts) {
    for (unsigned c : {0x200Du, 0xFE00u, 0xFE0Eu, 0xFE0Fu}) {
      const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(c));
      ASSERT_NE(g, nullptr) << f->FontSize << " px U+" << std::hex << c;
      EXPECT_EQ(g->AdvanceX, 0.0f) << f->FontSize << " px U+" << std::hex << c;
      EXPECT_FALSE(g->Visible) << f->FontSize << " px U+" << std::hex << c;
    }
    EXPECT_EQ(f->FallbackChar, static_cast<ImWchar>(0xFFFD));
  }
  ImFont* f = font(FontStyle::Regular);
  const auto width = [&](const char* s) {
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, s).x;
  };
  EXPECT_EQ(width("\u2764\uFE0F"), width("\u2764"));
  EXPECT_EQ(width("\U0001F44D\U0001F3FD"), width("\U0001F44D") + width("\U0001F3FD"));
  EXPECT_EQ(width("\U0001F468\u200D\U0001F469"), width("\U0001F468") + width("\U0001F469"));
  EXPECT_GT(width("\U0001F1E9\U0001F1EA"), width("\U0001F1E9"));
  // Newer than the fonts (🪐, Unicode 12) and private use: the replacement glyph.
  for (unsigned c : {0x1FA90u, 0xE000u, 0x10FFFDu}) {
    EXPECT_EQ(f->FindGlyph(static_cast<ImWchar>(c)), f->FindGlyph(static_cast<ImWchar>(0xFFFD)))
        << std::hex << c;
  }
}

// Every face at every size holds each character of the blocks people write that a packaged font
// has: DejaVu, and Symbola where DejaVu has none.
TEST(Fonts, EveryFaceHoldsTheTextBlocks) {
  test::HeadlessImGui gui;
  struct Block {
    const char* name;
    ImWchar first, last;
  };
  const Block blocks[] = {
      {"Latin-1 Supplement", 0x00A0, 0x00FF},
      {"Latin Extended-A", 0x0100, 0x017F},
      {"Latin Extended-B", 0x0180, 0x024F},
      {"Latin Extended Additional", 0x1E00, 0x1EFF},
      {"Greek and Coptic", 0x0370, 0x03FF},
      {"Cyrillic", 0x0400, 0x04FF},
      {"General Punctuation", 0x2000, 0x206F},
      {"Currency Symbols", 0x20A0, 0x20CF},
      {"Letterlike Symbols", 0x2100, 0x214F},
      {"Number Forms", 0x2150, 0x218F},
      {"Arrows", 0x2190, 0x21FF},
      {"Mathematical Operators", 0x2200, 0x22FF},
      {"Box Drawing", 0x2500, 0x257F},
      {"Block Elements", 0x2580, 0x259F},
      {"Geometric Shapes", 0x25A0, 0x25FF},
      {"Miscellaneous Symbols", 0x2600, 0x26FF},
      {"Dingbats", 0x2700, 0x27BF},
  };
  // No packaged font has these: unassigned code points, and the som sign (U+20C0), newer than
  // the fonts.
  const auto nobody_has = [](ImWchar c) {
    return (c >= 0x0378 && c <= 0x0379) || (c >= 0x0380 && c <= 0x0383) || c == 0x038B ||
           c == 0x038D || c == 0x03A2 || c == 0x2065 || (c >= 0x20C0 && c <= 0x20CF) ||
           (c >= 0x218C && c <= 0x218F);
  };
  const ImVector<ImFont*>& faces = ImGui::GetIO().Fonts->Fonts;
  ASSERT_EQ(faces.Size, 14);
  for (const ImFont* f : faces) {
    for (const Block& b : blocks) {
      int missing = 0;
      std::string first_missing;
      for (unsigned c = b.first; c <= b.last; ++c) {
        const auto ch = static_cast<ImWchar>(c);
        if (nobody_has(ch) || f->FindGlyphNoFallback(ch) != nullptr) continue;
        if (missing++ == 0) first_missing = fmt::format("U+{:04X}", c);
      }
      EXPECT_EQ(missing, 0) << b.name << " at " << f->FontSize << " px lacks " << missing
                            << ", first " << first_missing;
    }
  }
}

bool font_has(detail::FontFile file, unsigned c) {
  static const auto infos = [] {
    std::array<stbtt_fontinfo, 6> r{};
    for (int f = 0; f < static_cast<int>(r.size()); ++f) {
      auto bytes = detail::font_file(static_cast<detail::FontFile>(f));
      stbtt_InitFont(&r[f], bytes.data(), stbtt_GetFontOffsetForIndex(bytes.data(), 0));
    }
    return r;
  }();
  return stbtt_FindGlyphIndex(&infos[static_cast<int>(file)], static_cast<int>(c)) != 0;
}

// The file a face is made of first.
detail::FontFile own_file(const ImFont* f) {
  for (int i = 0; i < 6; ++i) {
    const auto file = static_cast<detail::FontFile>(i);
    if (f->ConfigData->FontData == detail::font_file(file).data()) return file;
  }
  ADD_FAILURE() << "a face of no embedded file";
  return detail::FontFile::Sans;
}

// Phonetics, polytonic Greek, super- and subscripts, circled characters, technical signs and the
// keycap mark are drawn in every face; DejaVu's other scripts are not, though it has them (the
// toolkit would lay out right-to-left and joined scripts wrong).
TEST(Fonts, EverydayCharactersAreDrawnOtherScriptsAreNot) {
  test::HeadlessImGui gui;
  struct Case {
    char32_t c;
    bool drawn;
  };
  const Case cases[] =
      {
          {U'ə', true},  {U'ʃ', true},  {U'⁴', true},      {U'₂', true},
          {U'①', true},  {U'⑩', true},  {U'⌘', true},      {U'⌫', true},
          {U'ἀ', true},  {U'ῼ', true},  {U'\u20E3', true},  // the keycap of "1️⃣"
          {U'א', false}, {U'ب', false}, {U'ߊ', false},     {U'ﺏ', false},  // right to left
          {U'ա', false}, {U'ა', false}, {U'ກ', false},     {U'ⴰ', false},  // other scripts
      };
  const ImVector<ImFont*>& faces = ImGui::GetIO().Fonts->Fonts;
  ASSERT_EQ(faces.Size, 14);
  for (const Case& k : cases) {
    const auto c = static_cast<unsigned>(k.c);
    if (!k.drawn) {
      ASSERT_TRUE(font_has(detail::FontFile::Sans, c)) << "DejaVu Sans lacks U+" << std::hex << c;
    }
    for (const ImFont* f : faces) {
      const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(c));
      EXPECT_EQ(g != nullptr, k.drawn) << f->FontSize << " px U+" << std::hex << c;
      if (g != nullptr) {
        EXPECT_TRUE(g->Visible) << f->FontSize << " px U+" << std::hex << c;
      }
    }
  }
  // The keycap stands over the digit: "1️⃣" is as wide as "1" and the keycap's own advance.
  ImFont* f = font(FontStyle::Regular);
  const auto width = [&](const char* s) {
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, s).x;
  };
  EXPECT_EQ(width("1\uFE0F\u20E3"), width("1") + f->FindGlyphNoFallback(0x20E3)->AdvanceX);
}

// Of those blocks each face holds what DejaVu has (its own file, then DejaVu Sans), and of what
// only Symbola has just the emoji of the faces of chat, names and lists.
TEST(Fonts, EveryFaceHoldsDejaVusEverydayBlocks) {
  test::HeadlessImGui gui;
  struct Block {
    const char* name;
    unsigned first, last;
  };
  const Block blocks[] = {
      {"IPA Extensions", 0x0250, 0x02AF},
      {"Greek Extended", 0x1F00, 0x1FFF},
      {"Superscripts and Subscripts", 0x2070, 0x209F},
      {"Miscellaneous Technical", 0x2300, 0x23FF},
      {"Enclosed Alphanumerics", 0x2460, 0x24FF},
  };
  const auto emoji = [](unsigned c) {
    return c == 0x231A || c == 0x231B || c == 0x2328 || c == 0x23CF ||
           (c >= 0x23E9 && c <= 0x23F3) || (c >= 0x23F8 && c <= 0x23FA) || c == 0x24C2;
  };
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts) {
    const detail::FontFile own = own_file(f);
    for (const Block& b : blocks) {
      int missing = 0, extra = 0, dejavu = 0;
      for (unsigned c = b.first; c <= b.last; ++c) {
        const bool has = font_has(own, c) || font_has(detail::FontFile::Sans, c);
        const bool drawn = f->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr;
        dejavu += has;
        missing += has && !drawn;
        extra += !has && drawn && !emoji(c);
      }
      EXPECT_GE(dejavu, 10) << b.name;  // DejaVu has ① to ⑩ of the circled ones
      EXPECT_EQ(missing, 0) << b.name << " at " << f->FontSize << " px";
      EXPECT_EQ(extra, 0) << b.name << " at " << f->FontSize << " px";
    }
  }
}

// Faces of one pixel size draw Symbola's emoji from one copy in the atlas; each glyph is still
// where and what it is in an atlas of that face's fonts alone, at its own baseline.
TEST(Fonts, FacesOfOneSizeShareTheirEmojiUnchanged) {
  using detail::FontFile;
  ImFontAtlas atlas;
  ASSERT_TRUE(add_fonts(atlas));
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  struct Case {
    FontStyle style;
    float size;
    FontStyle shares_with;
    std::vector<FontFile> files;  // in the face's order of preference
  };
  const Case cases[] = {
      {FontStyle::Strong, 14.0f, FontStyle::Regular, {FontFile::Bold, FontFile::Symbols}},
      {FontStyle::Mono,
       13.0f,
       FontStyle::Strong,
       {FontFile::Mono, FontFile::Sans, FontFile::Symbols}},
  };
  const char32_t emoji[] = {U'🚀', U'🦀', U'🍕', U'🎉', U'🗑', U'🇩', U'🏽', U'⌚'};
  for (const Case& k : cases) {
    const ImFont* face = font(k.style, k.size);
    const ImFont* other = font(k.shares_with, k.size);
    ASSERT_FLOAT_EQ(face->FontSize, k.size);
    ASSERT_FLOAT_EQ(other->FontSize, k.size);
    for (char32_t ch : emoji) {
      const auto c = static_cast<ImWchar>(ch);
      const std::string where = fmt::format("{} px U+{:04X}", k.size, static_cast<unsigned>(ch));
      const ImWchar ranges[] = {0x20, 0x20, c, c, 0};
      ImFontAtlas alone;
      for (std::size_t i = 0; i < k.files.size(); ++i) {
        auto bytes = detail::font_file(k.files[i]);
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;
        cfg.MergeMode = i > 0;
        cfg.OversampleH = cfg.OversampleV = 1;
        cfg.PixelSnapH = true;
        alone.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), k.size, &cfg, ranges);
      }
      unsigned char* alone_pixels = nullptr;
      int alone_w = 0, alone_h = 0;
      alone.GetTexDataAsAlpha8(&alone_pixels, &alone_w, &alone_h);
      const ImFontGlyph* want = alone.Fonts[0]->FindGlyphNoFallback(c);
      const ImFontGlyph* got = face->FindGlyphNoFallback(c);
      ASSERT_NE(want, nullptr) << where;
      ASSERT_NE(got, nullptr) << where;
      EXPECT_EQ(got->X0, want->X0) << where;
      EXPECT_EQ(got->Y0, want->Y0) << where;
      EXPECT_EQ(got->X1, want->X1) << where;
      EXPECT_EQ(got->Y1, want->Y1) << where;
      EXPECT_EQ(got->AdvanceX, want->AdvanceX) << where;
      const int w = static_cast<int>(std::lround(got->X1 - got->X0));
      const int h = static_cast<int>(std::lround(got->Y1 - got->Y0));
      const int gx = static_cast<int>(std::lround(got->U0 * static_cast<float>(width)));
      const int gy = static_cast<int>(std::lround(got->V0 * static_cast<float>(height)));
      const int wx = static_cast<int>(std::lround(want->U0 * static_cast<float>(alone_w)));
      const int wy = static_cast<int>(std::lround(want->V0 * static_cast<float>(alone_h)));
      int differing = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          differing +=
              pixels[(gy + y) * width + gx + x] != alone_pixels[(wy + y) * alone_w + wx + x];
        }
      }
      EXPECT_EQ(differing, 0) << where;
    }
    // The Symbola emoji of both faces are one copy in the texture.
    for (char32_t ch : {U'🚀', U'🦀'}) {
      const ImFontGlyph* a = face->FindGlyphNoFallback(static_cast<ImWchar>(ch));
      const ImFontGlyph* b = other->FindGlyphNoFallback(static_cast<ImWchar>(ch));
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(a->U0 == b->U0 && a->V0 == b->V0)
          << k.size << " px U+" << std::hex << static_cast<unsigned>(ch);
    }
  }
}

TEST(Fonts, NearestBakedSize) {
  test::HeadlessImGui gui;
  EXPECT_FLOAT_EQ(font(FontStyle::Regular, 12.5f)->FontSize, 12.5f);
  EXPECT_FLOAT_EQ(font(FontStyle::Regular, 10.5f)->FontSize, 10.5f);
  EXPECT_FLOAT_EQ(font(FontStyle::Strong, 18.0f)->FontSize, 18.0f);
  EXPECT_FLOAT_EQ(font(FontStyle::Italic)->FontSize, kBodySize);
  EXPECT_FLOAT_EQ(font(FontStyle::Strong, 17.0f)->FontSize, 18.0f);
}

TEST(Label, HostileTextIsDrawnAsIs) {
  test::HeadlessImGui gui;
  const std::string big(64 * 1024, 'x');
  const std::string texts[] = {"a##b %s%n",
                               "%n%n%n%n",
                               big,
                               "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627",
                               "e\u0301\u0301\u0301\u0301",
                               std::string("nul\0inside", 10),
                               "\xFF\xFE broken"};
  for (const auto& t : texts) {
    gui.frame([&] {
      ImGui::Begin("w");
      label(t);
      label(t, {.wrap = true});
      strong(t);
      weak_italic(t);
      button(t, "b");
      hover_text(t);
      ImGui::End();
    });
  }
}

TEST(TextField, TakesTheProgramsTextWhileBeingEdited) {
  test::HeadlessImGui gui;
  std::string text = "hello";
  TextFields fields;
  auto draw = [&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({400, 100});
    ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
    fields.input_text("##f", text);
    ImGui::End();
  };
  gui.click({40, 12}, draw);  // focus the field
  ImGui::GetIO().AddInputCharacter('!');
  gui.frame(draw);
  EXPECT_EQ(text, "hello!");
  text.clear();  // the program empties it (a send)
  gui.frame(draw);
  ImGui::GetIO().AddInputCharacter('x');
  gui.frame(draw);
  EXPECT_EQ(text, "x");  // not "hello!x": the field's old copy did not come back
}

}  // namespace
}  // namespace vl::ui
