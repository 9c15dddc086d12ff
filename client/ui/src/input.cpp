#include "vl/ui/input.hpp"

#include <algorithm>

namespace vl::ui {

std::vector<KeyChange> KeyLatch::begin_frame() {
  changed_this_frame_.clear();
  std::vector<KeyChange> out;
  out.swap(held_);
  return out;
}

bool KeyLatch::admit(KeyChange k) {
  const bool key_held = std::any_of(held_.begin(), held_.end(),
                                    [&](const KeyChange& h) { return h.scancode == k.scancode; });
  const bool changed_now = std::find(changed_this_frame_.begin(), changed_this_frame_.end(),
                                     k.scancode) != changed_this_frame_.end();
  // ImGui sees one change per key and frame; the rest waits, in order.
  if (key_held || changed_now) {
    held_.push_back(k);
    return false;
  }
  changed_this_frame_.push_back(k.scancode);
  return true;
}

}  // namespace vl::ui
