/*
 * Reads files in one piece through a string stream and writes them by truncating, in binary mode
 * throughout.
 */
#include "vl/testing/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vl::test {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets failbit on `text`, not on `in`, so it yields an empty string and not
  // nullopt.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string slurp(const std::filesystem::path& path) {
  return read_file(path).value_or(std::string());
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace vl::test
