#include "vl/ui/input.hpp"

#include <gtest/gtest.h>

namespace vl::ui {
namespace {

struct Frame {
  std::vector<KeyChange> events;  // arriving in this frame
  std::vector<KeyChange> imgui;   // what ImGui should see, in order
};

struct Case {
  const char* name;
  std::vector<Frame> frames;
};

TEST(KeyLatch, HoldsAReleaseWhosePressCameInTheSameFrame) {
  const KeyChange a_down{4, true}, a_up{4, false}, b_down{5, true}, b_up{5, false};
  const std::vector<Case> cases = {
      {"press and release apart", {{{a_down}, {a_down}}, {{a_up}, {a_up}}}},
      {"tap in one frame", {{{a_down, a_up}, {a_down}}, {{}, {a_up}}}},
      {"tap then a new press", {{{a_down, a_up, a_down}, {a_down}}, {{}, {a_up}}, {{}, {a_down}}}},
      {"other keys pass", {{{a_down, a_up, b_down}, {a_down, b_down}}, {{b_up}, {a_up, b_up}}}},
      {"events after a held one wait",
       {{{a_down, a_up}, {a_down}}, {{a_down}, {a_up}}, {{}, {a_down}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyLatch latch;
    for (const auto& f : c.frames) {
      std::vector<KeyChange> seen;
      for (const auto& k : latch.begin_frame()) {
        if (latch.admit(k)) seen.push_back(k);
      }
      for (const auto& k : f.events) {
        if (latch.admit(k)) seen.push_back(k);
      }
      EXPECT_EQ(seen, f.imgui);
    }
    EXPECT_FALSE(latch.holding());
  }
}

}  // namespace
}  // namespace vl::ui
