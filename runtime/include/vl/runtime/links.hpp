// Following symbolic links the way a writer of the named file must, so that writing keeps a link
// a link and creates a dangling link's target rather than replacing the link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vl::runtime {

// The file `path` names once symbolic links are followed, each relative to the folder of the
// link, through chains; a dangling link gives the missing file it names, a path that is no link
// itself. Fails with "readlink {path}: {reason}", or "resolve {path}: {reason}" after 40 hops.
std::expected<std::filesystem::path, std::string> resolve_links(std::filesystem::path path);

}  // namespace vl::runtime
