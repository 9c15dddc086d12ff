// Datagrams from the network as a server endpoint receives them, without a socket: whatever
// arrives, nothing crashes or leaks, and the endpoint's bookkeeping stays consistent.
//
// Input: repeated [source selector][datagram length, 2 bytes little-endian][datagram]. The first
// datagrams of the seeds are real client Initials, whose keys follow from their own header, so
// mutations reach the TLS layer.

#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "impl.hpp"
#include "vl/quic/tls.hpp"

namespace {

namespace quic = vl::quic;

void check(bool ok) {
  if (!ok) std::abort();
}

const quic::ServerConfig& server_config() {
  static const quic::ServerConfig config = [] {
    auto material = quic::generate_self_signed(std::vector<std::string>{"localhost"});
    check(material.has_value());
    auto identity = quic::ServerIdentity::from_material(*material);
    check(identity.has_value());
    return quic::ServerConfig{*identity, "voice-lumna/1", {}};
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  {
    // Never bound: every answer the endpoint sends fails quietly, as a lost datagram.
    auto ep = std::make_shared<quic::detail::EndpointImpl>(io, true);
    ep->config.emplace(server_config());
    ep->local = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 4433);
    const asio::ip::udp::endpoint sources[] = {
        {asio::ip::make_address_v4("127.0.0.1"), 50000},
        {asio::ip::make_address_v4("127.0.0.1"), 50001},
        {asio::ip::make_address_v4("10.0.0.7"), 50000},
    };
    std::span<const std::uint8_t> in(data, size);
    while (in.size() >= 3) {
      const auto& from = sources[in[0] % std::size(sources)];
      const std::size_t len = std::min<std::size_t>(in[1] | (in[2] << 8), in.size() - 3);
      // A copy of exactly the datagram's bytes, so a read beyond it is caught.
      std::vector<std::uint8_t> datagram(in.begin() + 3, in.begin() + 3 + static_cast<long>(len));
      in = in.subspan(3 + len);
      ep->on_datagram(datagram.data(), datagram.size(), from);
      io.poll();
      check(ep->live_count() <= ep->conns.size());
      for (const auto& [cid, conn] : ep->by_cid) check(conn != nullptr);
    }
    ep->closed = true;
  }
  io.poll();
  return 0;
}
