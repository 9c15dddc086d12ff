// Emoji through the real window under Xvfb: typed and pasted into the fields they arrive as
// written, and received they are drawn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fixture_scene.hpp"

namespace vl::ui::test {
namespace {

using namespace std::chrono_literals;

// A scene the tests also type and paste into.
class Scene : public FixtureScene {
 public:
  using FixtureScene::FixtureScene;
  // Types `text` as keystrokes (xdotool gives each character beyond the keymap a spare key).
  void type(const std::string& text) const {
    x().run("xdotool windowfocus --sync " + window() + " type --delay 120 " +
            vl::test::shell_quote(text));
  }
  // Puts `text` on the clipboard and pastes it with ctrl+v.
  void paste(const std::string& text) const {
    const std::string file = home().path() + "/clip.txt";
    std::ofstream(file, std::ios::binary) << text;
    // xclip stays in the background to serve the selection until the X server ends.
    x().run("xclip -selection clipboard -i " + vl::test::shell_quote(file) + " >/dev/null 2>&1");
    x().run("xdotool windowfocus --sync " + window() +
            " keydown ctrl keydown v sleep 0.2 keyup v keyup ctrl");
  }
};

bool tools_present() {
  return xvfb_tools_present() && std::system("command -v xclip >/dev/null 2>&1") == 0;
}

#define SCENE(var, name)                                                               \
  if (!tools_present()) GTEST_SKIP() << "Xvfb, xdotool, xclip or imagemagick missing"; \
  Scene var(name);                                                                     \
  ASSERT_TRUE(var.ok())

// Characters beyond U+FFFF (emoji, a CJK ideograph of the supplementary plane, a historic
// script) and a joined emoji with its selectors, typed and pasted.
const std::string kTyped = "gut \U0001F600 \U0001F44D \U0001F389";
const std::string kPasted =
    "\U0001F469\u200D\U0001F4BB \u2764\uFE0F \U00020BB7 \U00010348 \U0001F1E9\U0001F1EA";

// Received emoji are drawn: the first message (a smiley, thumbs up, a red heart with its
// selector, thumbs up with a skin tone, the German flag) shows ink where its emoji are, and not
// the ink of the second message, which holds what a build with 16-bit characters drew for it:
// replacement glyphs.
TEST(EmojiWindow, ReceivedEmojiAreDrawn) {
  SCENE(s, "emoji");
  ASSERT_TRUE(s.settled());
  const auto shots = FixtureScene::shots();
  std::filesystem::create_directories(shots);
  const std::string path = (shots / "emoji.png").string();
  constexpr Rgb kInk{255, 255, 255};
  std::optional<Image> img;
  // Past "gut " of each body, up to the end of its text.
  const auto ink = [&](int y) { return img->count(kInk, 256, y, 160, 18, 60); };
  ASSERT_TRUE(eventually(
      [&] {
        img = window_shot(s.x(), s.window(), path);
        return img && ink(91) > 0 && ink(132) > 0;
      },
      30s, kPoll));
  const int emoji = ink(91), replaced = ink(132);
  // Emoji are outlines; "�" is a filled diamond with far more ink.
  EXPECT_GT(emoji, 30) << "emoji area nearly empty";
  EXPECT_LT(emoji * 2, replaced) << emoji << " vs " << replaced;
}

TEST(EmojiWindow, TypedAndPastedIntoTheComposerIsSentAsWritten) {
  SCENE(s, "compose");
  ASSERT_TRUE(s.settled());
  s.type(kTyped);
  s.x().hold_key(s.window(), "Return");
  ASSERT_TRUE(s.logged("post - gut \U0001F600 \U0001F44D \U0001F389")) << s.log();
  s.paste(kPasted);
  s.x().hold_key(s.window(), "Return");
  EXPECT_TRUE(s.logged(std::string("post - ") + kPasted)) << s.log();
}

TEST(EmojiWindow, TypedAndPastedIntoTheNameFieldIsKeptAsWritten) {
  SCENE(s, "connect");
  ASSERT_TRUE(s.logged("name WWWWWWWW"));
  s.x().click(s.window(), 390, 141);  // the name field
  s.x().run("xdotool windowfocus --sync " + s.window() + " key --delay 100 End");
  s.type(" \U0001F600");
  ASSERT_TRUE(s.logged("name WWWWWWWW \U0001F600")) << s.log();
  s.paste(kPasted);
  EXPECT_TRUE(s.logged(std::string("name WWWWWWWW \U0001F600") + kPasted)) << s.log();
}

TEST(EmojiWindow, TypedAndPastedIntoTheChannelDialogIsKeptAsWritten) {
  SCENE(s, "channel-dialog");
  ASSERT_TRUE(s.settled());
  s.x().click(s.window(), 346, 225);  // the name field
  s.type("Raum \U0001F3B2");
  ASSERT_TRUE(s.logged("dialog Raum \U0001F3B2")) << s.log();
  s.paste(kPasted);
  EXPECT_TRUE(s.logged(std::string("dialog Raum \U0001F3B2") + kPasted)) << s.log();
}

}  // namespace
}  // namespace vl::ui::test
