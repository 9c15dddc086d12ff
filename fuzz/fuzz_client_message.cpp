// Decodes arbitrary bytes as a ClientMessage (what the server reads).

#include "roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vl::fuzz::decode_round_trip<vl::protocol::ClientMessage>({data, size});
  return 0;
}
