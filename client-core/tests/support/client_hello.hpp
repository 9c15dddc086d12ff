// What a server reads in a client's first QUIC Initial packet: the TLS ClientHello's offer and
// the client's transport parameters, taken from the bytes on the wire (QUIC version 1).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vl::client_core::test {

struct ClientHelloOffer {
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> groups;             // supported_groups
  std::vector<std::uint16_t> key_share_groups;   // key_share entries
  std::vector<std::uint16_t> signature_schemes;  // signature_algorithms
  std::vector<std::uint16_t> versions;           // supported_versions
  std::vector<std::string> alpn;
  std::optional<std::uint64_t> max_idle_timeout_ms;  // transport parameter 0x01
};

// Removes the Initial packet's protection with the keys its destination connection id gives
// (RFC 9001, 5.2) and reads the ClientHello in its CRYPTO frames. Fails with a text saying what
// did not parse.
std::expected<ClientHelloOffer, std::string> read_client_initial(
    std::span<const std::uint8_t> datagram);

}  // namespace vl::client_core::test
