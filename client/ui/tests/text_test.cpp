#include "vl/ui/text.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

#include "support/headless.hpp"
#include "vl/ui/fonts.hpp"
#include "vl/ui/widgets.hpp"

namespace vl::ui {
namespace {

TEST(Display, MovesThePictographsBeyondSixteenBitsToTheIconFont) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\U0001F50A general", "\uE000 general"},
      {"\U0001F399 start mic test", "\uE001 start mic test"},
      {"\U0001F5D1", "\uE002"},
      {"a\U0001F600b", "a\U0001F600b"},  // other emoji stay (drawn as the replacement glyph)
      {"\xF0", "\xF0"},                  // a cut sequence is left alone
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.in), c.out) << c.in;
}

TEST(Fonts, EveryFaceHasEverySymbolThePagesUse) {
  testing::HeadlessImGui gui;
  const char32_t symbols[] = {U'—', U'●', U'○', U'◌',   U'…',   U'‹',  U'↑', U'↓',
                              U'≈', U'⚙', U'⚠', U'✎',   U'✕',   U'⤷',  U'ä', U'ö',
                              U'ü', U'ß', U'Ä', 0xE000, 0xE001, 0xE002};
  for (FontStyle s : {FontStyle::Regular, FontStyle::Strong, FontStyle::Italic, FontStyle::Mono}) {
    ImFont* f = font(s);
    ASSERT_NE(f, nullptr);
    for (char32_t c : symbols) {
      EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << "style " << static_cast<int>(s) << " U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  // The icon glyphs are real outlines, not empty boxes.
  const ImFontGlyph* speaker = font(FontStyle::Regular)->FindGlyphNoFallback(0xE000);
  ASSERT_NE(speaker, nullptr);
  EXPECT_GT(speaker->X1 - speaker->X0, 4.0f);
}

TEST(Fonts, NearestBakedSize) {
  testing::HeadlessImGui gui;
  EXPECT_FLOAT_EQ(font(FontStyle::Regular, 12.5f)->FontSize, 12.5f);
  EXPECT_FLOAT_EQ(font(FontStyle::Regular, 10.5f)->FontSize, 10.5f);
  EXPECT_FLOAT_EQ(font(FontStyle::Strong, 18.0f)->FontSize, 18.0f);
  EXPECT_FLOAT_EQ(font(FontStyle::Italic)->FontSize, kBodySize);
  EXPECT_FLOAT_EQ(font(FontStyle::Strong, 17.0f)->FontSize, 18.0f);
}

TEST(Label, HostileTextIsDrawnAsIs) {
  testing::HeadlessImGui gui;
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
  testing::HeadlessImGui gui;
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
