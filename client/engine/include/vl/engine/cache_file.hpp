#pragma once
// Files the program keeps only to start faster: losing one costs time, never settings.

#include <filesystem>
#include <optional>
#include <string_view>

namespace vl::engine {

// XDG_CACHE_HOME (when absolute) or HOME/.cache, then voice-lumna/`name`; none without a home
// directory (a shared temporary folder is no place for them).
std::optional<std::filesystem::path> cache_file(std::string_view name);

}  // namespace vl::engine
