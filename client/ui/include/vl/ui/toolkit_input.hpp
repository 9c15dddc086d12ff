#pragma once
// Gives ImGui the window's events through its input queue, in the order they came: ImGui
// trickles them across frames (a key change after text or after a change of the same key, text
// after a key change while a field takes text, anything after a click waits for the next frame),
// so a stalled frame loses and reorders nothing. Key repeats are the window's own
// (`InputOrder`), by the events' times, in place of ImGui's, which count frame time.

#include <imgui.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "vl/ui/input.hpp"

namespace vl::ui {

class ToolkitInput {
 public:
  explicit ToolkitInput(KeyRepeat repeat = {}) : order_(repeat) {}
  ~ToolkitInput();
  ToolkitInput(const ToolkitInput&) = delete;
  ToolkitInput& operator=(const ToolkitInput&) = delete;
  void set_repeat(KeyRepeat repeat) { order_.set_repeat(repeat); }
  // One event as SDL reported it, in order.
  void add(SdlInputEvent e);
  // The window lost the keyboard: no key is held any more.
  void forget_held() { order_.forget_held(); }
  // Before NewFrame: hands ImGui's queue what has come. Only one frame after an item took the
  // keyboard focus does it wait, so the keys find the item's shortcuts routed to it.
  void before_frame();
  // After NewFrame: the events ImGui took in this frame, in order, for the interface model.
  std::vector<SdlInputEvent> taken();
  // Whether events wait, here or in ImGui's queue, so the next frame should not wait for input.
  bool holding() const;

  // For the text fields: ImGui drops private-use characters typed (not pasted); each goes to it
  // as a stand-in, which the fields' character filter turns back (`typed_character`).
  static constexpr ImWchar kStandIn = 0xFFFF;

 private:
  struct Given {
    SdlInputEvent event;
    std::uint32_t last_id;  // of the last ImGui event it became
  };
  void give(const SdlInputEvent& e);

  InputOrder order_;
  std::deque<SdlInputEvent> waiting_;  // not given to ImGui yet
  std::deque<Given> given_;            // given, not taken yet
  friend ImWchar typed_character(ImWchar c);
  struct StandIn {
    std::uint32_t id;
    ImWchar c;
  };
  std::deque<StandIn> stand_ins_;
  std::uint32_t taken_up_to_ = 0;  // the last ImGui event taken by the frame that runs
};

// In a text field's character filter: the character typed for the stand-in `c` of the frame's
// `ToolkitInput` (the last one that handed ImGui events), or `c` itself.
ImWchar typed_character(ImWchar c);

// Turns ImGui's own key repeat off (`InputOrder` makes the repeats); part of the set-up every
// window shares.
void no_toolkit_key_repeat(ImGuiIO& io);

}  // namespace vl::ui
