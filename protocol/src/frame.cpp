/*
 * Turns a frame error into one line of text, with kind deciding whether codec, length or transport
 * supplies the detail.
 */
#include "vl/protocol/frame.hpp"

namespace vl::protocol {

std::string FrameError::message() const {
  switch (kind) {
    case Kind::Codec:
      return fmt::format("codec: {}", codec);
    case Kind::TooLarge:
      return fmt::format("message too large: {} bytes", length);
    case Kind::ReadLength:
      return fmt::format("read len: {}", transport);
    case Kind::ReadBody:
      return fmt::format("read body: {}", transport);
    case Kind::WriteLength:
      return fmt::format("write len: {}", transport);
    case Kind::WriteBody:
      return fmt::format("write body: {}", transport);
  }
  // Reached just for a kind outside the enum.
  return "frame error";
}

}  // namespace vl::protocol
