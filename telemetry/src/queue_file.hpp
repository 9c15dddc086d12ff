#pragma once

#include <string>

namespace vl::telemetry {

// True when the file system reports metadata for `path`, whatever kind of entry it is.
bool queue_file_exists(const std::string& path);

}  // namespace vl::telemetry
