/*
 * Lets tests compare byte vectors as readable text; to_hex prints upper case with single blanks,
 * whatever spelling hex accepted.
 */
#pragma once
// "08 07 0a" <-> bytes, for byte-vector tables.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl::protocol::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // A skipped character does not end a pair, so "0 8" gives 0x08 just as "08" does.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // An odd last digit is dropped: "AA B" gives 0xAA alone.
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

}  // namespace vl::protocol::test
