/*
 * Writes a string as one double-quoted line, with quotes, backslashes and control characters
 * escaped and other bytes, UTF-8 included, copied as they are.
 */
#include "vl/protocol/format.hpp"

namespace vl::describe {

void append_quoted(fmt::memory_buffer& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    // Where char is signed, UTF-8 bytes would be negative and count as below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append(std::string_view("\\\""));
        break;
      case '\\':
        out.append(std::string_view("\\\\"));
        break;
      case '\n':
        out.append(std::string_view("\\n"));
        break;
      case '\r':
        out.append(std::string_view("\\r"));
        break;
      case '\t':
        out.append(std::string_view("\\t"));
        break;
      default:
        // Other control characters would break the single line.
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace vl::describe
