#pragma once
// Gives ImGui a frame's keys and text as its SDL backend would, with the window's own key repeats
// (`InputOrder`) in place of ImGui's, which count frame time.

#include <imgui.h>

#include <vector>

#include "vl/ui/input.hpp"

namespace vl::ui {

class ToolkitKeys {
 public:
  // Before NewFrame: this frame's events, as `InputOrder` handed them out. A key release whose
  // press ImGui sees in this frame waits for the next one (`KeyLatch`); a repeat makes ImGui see
  // its key pressed anew.
  void feed(const std::vector<SdlInputEvent>& events);
  // Whether key events wait for the next frame.
  bool holding() const { return latch_.holding(); }

 private:
  KeyLatch latch_;
};

// Turns ImGui's own key repeat off (`ToolkitKeys` makes the repeats); part of the set-up every
// window shares.
void no_toolkit_key_repeat(ImGuiIO& io);
// The key map the SDL backend sets, for ImGui frames without it.
void map_keys_as_sdl(ImGuiIO& io);

}  // namespace vl::ui
