// Decodes arbitrary bytes as a ServerMessage (what the client reads).

#include "roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vl::fuzz::decode_round_trip<vl::protocol::ServerMessage>({data, size});
  return 0;
}
