// Reading and writing whole files in tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::test {

// The file's bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// The file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);
// Replaces the file's bytes; a failure fails the test.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vl::test
