#include "vl/engine/hotkey_service.hpp"

namespace vl::engine {

std::expected<std::shared_ptr<HotkeyService>, std::string> create_x11_hotkey_service() {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace vl::engine
